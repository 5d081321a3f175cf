// The settings store: loads, signs and atomically saves the settings file, and with a vault
// (a second copy of the file in a place only the system account can open, and the signing
// key) detects and undoes edits, older copies and deletion of the file.
//
// Each record names its installation (InstallID with InstalledAt) and counts the saves that
// changed its signed part (SaveSeq). A save writes the vault before the file, so a file one
// save behind the vault is a save that stopped between the two writes: the next load finishes
// it from the vault without counting. A file further behind, or of another installation, is
// put back from the vault and counted, whatever its InstalledAt says. Files signed in the
// first form load as before and are signed again at once.
//
// Thread safety: every Load and Save runs under one lock; Update and Save hold a second lock
// for their whole work so that they never interleave, while plain loads may run between an
// update's load and save. Between processes (the service and the installer) the disk's Lock,
// when given, serialises updates and saves the same way: a lock file beside the settings file
// ("<file>.lock") held for each update and save. The file itself is replaced by a move,
// retried on short sharing conflicts, so loads need no lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "state/settings.h"

namespace hushgate::state {

// Where the signing key and the copy of the file live (the registry vault on Windows).
// Implementations are safe for concurrent calls.
class Vault {
 public:
  virtual ~Vault() = default;
  // The signing key, or nothing when none is available.
  virtual std::optional<std::string> Key() = 0;
  // The stored copy of the settings file, or nothing.
  virtual std::optional<std::string> Read() = 0;
  // Stores a new copy.
  virtual base::Status Write(std::string_view bytes) = 0;
};

// How a store reaches the disk. os::Files provides both on each platform; the owner of the
// store wires them in (state sits below os).
struct Disk {
  // Writes `bytes` to `path` (created or truncated) and flushes them to disk.
  std::function<base::Status(const std::string& path, std::string_view bytes)> WriteSynced;
  // Moves `from` over `to`, replacing it, complete only once the move is on disk.
  std::function<base::Status(const std::string& from, const std::string& to)> Replace;
  // Optional: takes the exclusive lock of `path` shared between processes, waiting up to
  // `wait`; held until the returned handle is dropped.
  std::function<base::Result<std::shared_ptr<void>>(const std::string& path, base::Duration wait)>
      Lock;
};

struct StoreOptions {
  // Borrowed; must outlive the store. Without a vault the file is plain, unsigned JSON.
  state::Vault* Vault = nullptr;
  state::Disk Disk;
  // Waits between attempts to replace the file; default: sleeps.
  std::function<void(base::Duration)> Sleep;
  // The PC clock, for the time of a detected tampering; default: base::Now.
  std::function<base::Time()> Now;
};

inline constexpr int ReplaceAttempts = 7;
inline constexpr base::Duration ReplacePause = std::chrono::milliseconds{150};
// How long an update or save waits for another process's. An update runs for seconds; a full
// enforcement pass whose tools all hang ends within minutes.
inline constexpr base::Duration LockWait = std::chrono::minutes{10};
// What LastTamperWhat says when the file was restored from the vault.
inline constexpr std::string_view TamperedFile = "lock file";

class Store {
 public:
  // `path`: the settings file, UTF-8. `opts.Disk` must be set.
  Store(std::string path, StoreOptions opts);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // The settings after the checks against the vault; an empty record when there is no file
  // (and no vault copy). Errors: the file's read error, or its base::ErrBadJSON /
  // base::ErrBadTime when it cannot be read as settings and the vault cannot replace it.
  [[nodiscard]] base::Result<Settings> Load();
  // Signs (with a vault key) and writes the vault copy, then the file. A record whose signed
  // part changed since it was signed gets the next SaveSeq, and an installed one without an
  // InstallID a fresh one (an installation saves a record without one, or with a fresh
  // NewInstallID, and its own InstalledAt). A vault failure is ignored; the error of the
  // random source, of writing the ".tmp" file or of the last of ReplaceAttempts moves is
  // returned, or the disk lock's.
  [[nodiscard]] base::Status Save(const Settings& s);
  // Load, `change`, then Save whatever `change` returned (nothing is written when the record
  // is unchanged and the file already holds it): the save's error if it failed, else the
  // change's. A load error, or the disk lock's (not had within LockWait), is returned
  // without calling `change`.
  [[nodiscard]] base::Status Update(const std::function<base::Status(Settings&)>& change);

 private:
  base::Result<std::shared_ptr<void>> lockDisk();
  // `onDisk`: the file holds exactly the record returned (an update that changes nothing
  // need not save it).
  base::Result<Settings> loadLocked(bool& onDisk);
  base::Status saveLocked(Settings& s);
  base::Status numberSave(std::string_view key, Settings& s);
  Settings restore(Settings copy, bool count, bool& onDisk);

  const std::string path_;
  const StoreOptions opts_;
  std::mutex mu_;   // every single load or save
  std::mutex umu_;  // whole updates and saves; taken before the disk lock and mu_
};

}  // namespace hushgate::state
