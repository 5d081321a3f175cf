// The files of the simulated Windows: real files under the PC's temporary root, with what
// Windows keeps beside them and checks on every operation. Attributes: a file with one of
// os::AttrBlockingWrite cannot be created over, a read-only one cannot be replaced or deleted.
// Running programs: the program file of a running process can be renamed (the process runs on
// from the new name) but not deleted, written or replaced. Held files: a file that another
// process holds open without delete and write sharing cannot be renamed, deleted, written or
// replaced. Each refusal carries Windows' error text ("Access is denied. (error 5)", "The process
// cannot access the file because it is being used by another process. (error 32)", ...).
//
// Locks are real; a wait beyond a moment is modelled as a hanging tool is: the PC clock moves on
// by the rest of it (OnLockWait), and the lock is tried once more.
//
// Paths are the host's paths under the root, compared after lexical normalisation. Safe for
// concurrent use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "os/files.h"

namespace hushgate::fakewin {

class FileTable {
 public:
  // The next `times` writes (WriteSynced) of `path` fail with `err`.
  void FailWrites(const std::string& path, int times, base::Error err);
  int Writes(const std::string& path);
  // Called with the rest of a lock wait that ran past a moment (the PC clock moves on by it).
  void OnLockWait(std::function<void(base::Duration)> f);
  // Whether the calling process may open what lies in a folder (its access list); every
  // operation on a path inside a folder it may not open is refused with "Access is denied."
  // (error 5), as are listing such a folder and locking a file in it.
  void OnOpen(std::function<bool(const std::string& folder)> mayOpen);
  // Called before each change (create, replace, rename, delete) with its kind and path,
  // outside the table's lock; it may throw to stop the change.
  void OnChange(std::function<void(std::string_view op, const std::string& path)> f);
  // The file is (or no longer is) the program file of a running process.
  void SetRunning(const std::string& path, bool running);
  bool Running(const std::string& path);
  // Another process opens the file with read sharing only, or closes it again.
  void SetHeld(const std::string& path, bool held);

  // The refusal Windows gives to each kind of change, if any. Requires nothing.
  std::optional<base::Error> refuseWrite(std::string_view op, const std::string& path);
  std::optional<base::Error> refuseReplace(const std::string& from, const std::string& to);
  std::optional<base::Error> refuseRename(const std::string& from, const std::string& to);
  std::optional<base::Error> refuseDelete(const std::string& path);
  // Attributes as kept beside the files (a file that is gone has none left).
  std::uint32_t attrs(const std::string& path);
  void setAttrs(const std::string& path, std::uint32_t attrs);
  // What is kept of `from` now belongs to `to` (after a move).
  void moved(const std::string& from, const std::string& to);
  // Counts a write and returns the failure set on cue for it, if any.
  std::optional<base::Error> takeWriteFailure(const std::string& path);
  void lockWaited(base::Duration rest);
  void changing(std::string_view op, const std::string& path);
  // Access is denied when a folder above `path` (or, not `inside`, `path` itself) is closed.
  std::optional<base::Error> refuseOpen(std::string_view op, const std::string& path, bool inside);

 private:
  struct WriteFailure {
    int times = 0;
    base::Error err;
  };
  std::mutex mu_;
  std::map<std::string, WriteFailure> writeFailures_;                   // guarded by mu_
  std::map<std::string, int> writes_;                                   // guarded by mu_
  std::map<std::string, std::uint32_t> attrs_;                          // guarded by mu_
  std::set<std::string> running_;                                       // guarded by mu_
  std::set<std::string> held_;                                          // guarded by mu_
  std::function<void(base::Duration)> onLockWait_;                      // guarded by mu_
  std::function<void(std::string_view, const std::string&)> onChange_;  // guarded by mu_
  std::function<bool(const std::string&)> mayOpen_;                     // guarded by mu_
};

// os::Files over the table and the real files below the root.
std::unique_ptr<os::Files> NewFiles(FileTable& table);

// "<op> <object>: <Windows text> (error <code>)" of the fixed error that fits the code (2, 3,
// 5, 32, 183).
base::Error WindowsFileError(std::string_view op, std::string_view object, unsigned code);

}  // namespace hushgate::fakewin
