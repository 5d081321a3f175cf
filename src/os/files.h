// Files of the platform boundary: every file operation of the product goes through here. The
// durable write and the replacing move that the settings store and other data files that one
// process leaves for another rely on, the attributes that decide whether Windows lets a file be
// rewritten at all, reading, streaming writes, renames that never replace, removal, folders and
// their listings, and file identity.
// Implementations are stateless and safe for concurrent calls. Paths are UTF-8.
//
// Errors: each failure is one of os/errors.h, wrapped with the operation, the object and the
// system's text: ErrNotFound (no such file or folder), ErrAccessDenied, ErrInUse (held open by
// another process in a way that forbids the operation), ErrExists (a rename's target is there),
// ErrSystem (anything else).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/errors.h"

namespace hushgate::os {

// File attributes with Windows' values. Windows refuses to rewrite (create over) a file that
// has any of them: the write has to clear them first and put them back after.
inline constexpr std::uint32_t AttrReadOnly = 0x1;
inline constexpr std::uint32_t AttrHidden = 0x2;
inline constexpr std::uint32_t AttrSystem = 0x4;
inline constexpr std::uint32_t AttrBlockingWrite = AttrReadOnly | AttrHidden | AttrSystem;

// An exclusive lock shared between processes; released when destroyed (or when its process
// ends, however it ends).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// What Stat tells of a file or folder. Volume and Index together identify the file: two paths
// with the same pair name one file (Windows: volume serial and file index; POSIX: device and
// inode).
struct FileInfo {
  bool Folder = false;
  std::uint64_t Size = 0;
  std::uint64_t Volume = 0;
  std::uint64_t Index = 0;
};

// A file being written by Files::Create. Destroying it without Close closes it and keeps what
// was written so far.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  [[nodiscard]] virtual base::Status Write(std::string_view bytes) = 0;
  // Flushes the written bytes to disk and closes the file; a delayed write error shows here.
  [[nodiscard]] virtual base::Status Close() = 0;
};

// Read's default: the whole file.
inline constexpr std::size_t WholeFile = std::numeric_limits<std::size_t>::max();

class Files {
 public:
  virtual ~Files() = default;
  // At most `limit` bytes from the start of the file (all of it by default). Others may write,
  // rename or delete it meanwhile. A folder is ErrAccessDenied.
  [[nodiscard]] virtual base::Result<std::string> Read(const std::string& path,
                                                       std::size_t limit = WholeFile) = 0;
  // Creates or truncates `path` for writing in pieces (a download). Refused as WriteSynced is.
  [[nodiscard]] virtual base::Result<std::unique_ptr<FileWriter>> Create(
      const std::string& path) = 0;
  // The file's or folder's information; ErrNotFound when it is not there.
  [[nodiscard]] virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  // Deletes one file or one empty folder. Windows refuses a read-only file, the program file of
  // a running process and a file held open without delete sharing.
  [[nodiscard]] virtual base::Status Remove(const std::string& path) = 0;
  // Deletes a folder with all its content (or a single file); a missing one is success. Stops
  // at the first entry that cannot be deleted and returns its error.
  [[nodiscard]] virtual base::Status RemoveAll(const std::string& path) = 0;
  // Makes the folder with every missing parent; an existing folder is success.
  [[nodiscard]] virtual base::Status MakeFolders(const std::string& path) = 0;
  // The names (not paths) of the folder's entries, in no set order, without "." and "..".
  [[nodiscard]] virtual base::Result<std::vector<std::string>> List(const std::string& folder) = 0;
  // Moves `from` to `to` in the same folder tree, never replacing: an existing `to` is ErrExists
  // (Windows: MoveFileEx with write-through only; POSIX: renameat2 without replace, then fsync
  // of the folder). Windows lets the program file of a running process be renamed, not a file
  // held open without delete sharing.
  [[nodiscard]] virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // Writes `bytes` to `path` (created or truncated), flushes them to disk and closes the file.
  // An existing file with one of AttrBlockingWrite is refused as Windows refuses it.
  // ErrNotFound (no such folder), ErrAccessDenied, ErrInUse or ErrSystem, wrapped.
  [[nodiscard]] virtual base::Status WriteSynced(const std::string& path,
                                                 std::string_view bytes) = 0;
  // Moves `from` over `to`, replacing an existing `to`, and returns once the move is on disk
  // (Windows: MoveFileEx with replace-existing and write-through; POSIX: rename, then fsync of
  // the folder). Errors as WriteSynced.
  [[nodiscard]] virtual base::Status Replace(const std::string& from, const std::string& to) = 0;
  // Which of AttrBlockingWrite the file has (POSIX: read-only when its owner may not write;
  // never hidden or system). Errors as WriteSynced.
  [[nodiscard]] virtual base::Result<std::uint32_t> Attributes(const std::string& path) = 0;
  // Gives the file exactly `attrs` of AttrBlockingWrite, leaving its other attributes alone.
  // Errors as WriteSynced.
  [[nodiscard]] virtual base::Status SetAttributes(const std::string& path,
                                                   std::uint32_t attrs) = 0;
  // Takes the exclusive lock of the file `path` (created empty when missing, never removed;
  // Windows: LockFileEx on its first byte, POSIX: flock), waiting up to `wait` while another
  // holder has it. Two locks of one file contend also within a process. ErrInUse when the
  // wait ran out; otherwise errors as WriteSynced.
  [[nodiscard]] virtual base::Result<std::unique_ptr<FileLock>> Lock(const std::string& path,
                                                                     base::Duration wait) = 0;
};

// How often a waiting Lock tries again.
inline constexpr base::Duration LockRetry = std::chrono::milliseconds{20};

// This platform's files.
[[nodiscard]] std::unique_ptr<Files> NewFiles();

}  // namespace hushgate::os
