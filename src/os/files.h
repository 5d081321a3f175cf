// Files of the platform boundary: the durable write and the replacing move that the settings
// store and other data files that one process leaves for another rely on, and the attributes
// that decide whether Windows lets a file be rewritten at all.
// Implementations are stateless and safe for concurrent calls. Paths are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

class Files {
 public:
  virtual ~Files() = default;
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
