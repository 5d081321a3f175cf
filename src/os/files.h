// Files of the platform boundary: the durable write and the replacing move that the settings
// store and other data files that one process leaves for another rely on.
// Implementations are stateless and safe for concurrent calls. Paths are UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/errors.h"

namespace hushgate::os {

class Files {
 public:
  virtual ~Files() = default;
  // Writes `bytes` to `path` (created or truncated), flushes them to disk and closes the file.
  // ErrNotFound (no such folder), ErrAccessDenied, ErrInUse or ErrSystem, wrapped.
  [[nodiscard]] virtual base::Status WriteSynced(const std::string& path,
                                                 std::string_view bytes) = 0;
  // Moves `from` over `to`, replacing an existing `to`, and returns once the move is on disk
  // (Windows: MoveFileEx with replace-existing and write-through; POSIX: rename, then fsync of
  // the folder). Errors as WriteSynced.
  [[nodiscard]] virtual base::Status Replace(const std::string& from, const std::string& to) = 0;
};

// This platform's files.
[[nodiscard]] std::unique_ptr<Files> NewFiles();

}  // namespace hushgate::os
