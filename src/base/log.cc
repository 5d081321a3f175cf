#include "base/log.h"

#include <cstdio>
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
  std::tm tm{};
  {
    // std::localtime shares one buffer; the log's lock serialises its callers.
    static std::mutex tmMu;
    std::lock_guard lock(tmMu);
    if (const std::tm* p = std::localtime(&t)) {
      tm = *p;
    }
  }
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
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

}  // namespace hushgate::base
