// The process log: each line is the local date and time ("2006/01/02 15:04:05"), a blank and
// the message. Lines go to the standard error stream unless the owner of the process points
// the log elsewhere (the service's log file). Safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace hushgate::base {

// Receives one complete line, line feed included.
using LogSink = std::function<void(std::string_view line)>;

// Replaces where log lines go; an empty sink restores the standard error stream.
void SetLogSink(LogSink sink);

// The log line for `message` at `when`, in local time, with its line feed.
[[nodiscard]] std::string LogLine(std::chrono::system_clock::time_point when,
                                  std::string_view message);

// Writes one line with the current time.
void Log(std::string_view message);

// Writes lines made by LogLine as they are, in one piece: for a busy source that gathers its
// lines and writes them together.
void LogLines(std::string_view lines);

template <typename... A>
void Logf(fmt::format_string<A...> format, A&&... args) {
  Log(fmt::format(format, std::forward<A>(args)...));
}

}  // namespace hushgate::base
