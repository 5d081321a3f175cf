#include "base/log.h"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hushgate::base {
namespace {

std::string localStamp(std::time_t t) {
  const std::tm tm = *std::localtime(&t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The stamp of a second is kept for the next line: lines of the same second, of the next
// second and of an earlier one must each carry their own local time.
TEST(LogLine, StampsEachLineWithItsLocalSecond) {
  using std::chrono::system_clock;
  const system_clock::time_point base = system_clock::from_time_t(1765800000);  // 2025-12-15
  const struct {
    system_clock::time_point when;
    const char* message;
  } lines[] = {
      {base, "first"},
      {base + std::chrono::milliseconds(999), "same second"},
      {base + std::chrono::seconds(1), "next second"},
      {base - std::chrono::hours(24 * 200), "months earlier"},
      {base, ""},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.message);
    EXPECT_EQ(LogLine(l.when, l.message),
              localStamp(system_clock::to_time_t(l.when)) + " " + l.message + "\n");
  }
}

TEST(LogLines, GivesASinkOneLineAtATime) {
  std::vector<std::string> got;
  SetLogSink([&got](std::string_view line) { got.emplace_back(line); });
  LogLines("one\ntwo\nno line feed");
  SetLogSink(nullptr);
  EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two\n", "no line feed"}));
}

}  // namespace
}  // namespace hushgate::base
