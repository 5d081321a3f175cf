#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace hushgate::base {
namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}

LogSink& sink() {  // guarded by logMu()
  static LogSink s;
  return s;
}

}  // namespace

void SetLogSink(LogSink s) {
  std::lock_guard lock(logMu());
  sink() = std::move(s);
}

std::string LogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  char stamp[32];
  {
    // std::localtime shares one buffer and reads the zone file on every call: the stamp of the
    // last second is kept, so that a busy log pays for it once a second.
    static std::mutex tmMu;
    static std::time_t lastT = -1;
    static char lastStamp[32] = "";
    std::lock_guard lock(tmMu);
    if (t != lastT) {
      std::tm tm{};
      if (const std::tm* p = std::localtime(&t)) {
        tm = *p;
      }
      *fmt::format_to_n(lastStamp, sizeof lastStamp - 1, "{:04}/{:02}/{:02} {:02}:{:02}:{:02}",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec)
           .out = '\0';
      lastT = t;
    }
    std::memcpy(stamp, lastStamp, sizeof stamp);
  }
  std::string line;
  line.reserve(std::strlen(stamp) + 1 + message.size() + 1);
  line.append(stamp).append(" ").append(message).append("\n");
  return line;
}

void Log(std::string_view message) {
  const std::string line = LogLine(std::chrono::system_clock::now(), message);
  std::lock_guard lock(logMu());
  if (sink()) {
    sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogLines(std::string_view lines) {
  std::lock_guard lock(logMu());
  if (sink()) {
    while (!lines.empty()) {
      const std::size_t end = std::min(lines.find('\n'), lines.size() - 1) + 1;
      sink()(lines.substr(0, end));
      lines.remove_prefix(end);
    }
    return;
  }
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  std::fflush(stderr);
}

}  // namespace hushgate::base
