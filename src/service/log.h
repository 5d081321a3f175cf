// The service's log file: "hushgate.log" in the data folder, started afresh when it has grown
// past MaxLogBytes. Lines have the process log's form (base/log.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace hushgate::service {

// A log file larger than this is deleted at start.
inline constexpr std::uintmax_t MaxLogBytes = std::uintmax_t{2} << 20;

// Deletes the file at `path` when larger than MaxLogBytes, opens it for appending (creating
// it) and sends every later log line there, flushed line by line. When it cannot be opened the
// log stays on the standard error stream and the error is returned. Call before starting
// threads that log; the file stays open for the rest of the process.
[[nodiscard]] base::Status setupLog(const std::string& path);

}  // namespace hushgate::service
