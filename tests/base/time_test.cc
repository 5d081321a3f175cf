#include "base/time.h"

#include <string_view>

#include <gtest/gtest.h>

namespace hushgate::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, FormatsInTheCompactForm) {
  struct Case {
    std::string_view name;
    Duration d;
    std::string_view text;
  };
  const Case cases[] = {
      {"zero", Duration{0}, "0s"},
      {"nanoseconds", nanoseconds{1}, "1ns"},
      {"microseconds with fraction", nanoseconds{1'100}, "1.1\xC2\xB5s"},
      {"milliseconds", milliseconds{250}, "250ms"},
      {"millisecond fraction", microseconds{1'500}, "1.5ms"},
      {"whole second", seconds{1}, "1s"},
      {"second fraction", milliseconds{1'500}, "1.5s"},
      {"minutes keep zero seconds", minutes{5}, "5m0s"},
      {"hours keep zero minutes", hours{1} + minutes{30}, "1h30m0s"},
      {"days are hours", hours{72} + seconds{3}, "72h0m3s"},
      {"nine fractional digits", seconds{2} + nanoseconds{1}, "2.000000001s"},
      {"negative", -(minutes{2} + seconds{3}), "-2m3s"},
      {"negative below a second", -milliseconds{5}, "-5ms"},
      {"most negative", Duration::min(), "-2562047h47m16.854775808s"},
      {"largest", Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

TEST(Time, ZeroTimeIsNotSetAndFormatsAsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds{1}).IsZero());
}

TEST(Time, RFC3339TextRoundTripsByteForByte) {
  constexpr std::string_view texts[] = {
      "2024-03-01T12:30:00Z",
      "2024-03-01T12:30:00.5Z",
      "2024-03-01T12:30:00.123456789+02:00",
      "2024-12-31T23:59:59.000000001-05:30",
      "2000-02-29T00:00:00+14:00",
      "1969-12-31T23:59:59.9Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
}

TEST(Time, ParsingKeepsTheOffsetAndTheInstant) {
  auto east = ParseRFC3339("2024-03-01T14:30:00.25+02:00");
  auto utc = ParseRFC3339("2024-03-01T12:30:00.25Z");
  ASSERT_TRUE(east);
  ASSERT_TRUE(utc);
  EXPECT_EQ(*east, *utc);
  EXPECT_EQ(east->OffsetSeconds(), 7200);
  EXPECT_EQ(east->UnixSeconds(), 1709296200);
  EXPECT_EQ(east->Nanosecond(), 250'000'000);
  EXPECT_EQ(FormatRFC3339(east->UTC()), "2024-03-01T12:30:00.25Z");
  EXPECT_EQ(FormatRFC3339(utc->In(-(3 * 3600 + 30 * 60))), "2024-03-01T09:00:00.25-03:30");

  // A zero offset written as +00:00 is shown as Z.
  auto plusZero = ParseRFC3339("2024-03-01T12:30:00+00:00");
  ASSERT_TRUE(plusZero);
  EXPECT_EQ(FormatRFC3339(*plusZero), "2024-03-01T12:30:00Z");

  // Digits past nanoseconds are dropped.
  auto long_ = ParseRFC3339("2024-03-01T12:30:00.1234567891Z");
  ASSERT_TRUE(long_);
  EXPECT_EQ(long_->Nanosecond(), 123456789);
}

TEST(Time, RefusesMalformedText) {
  constexpr std::string_view texts[] = {
      "",
      "2024-03-01",
      "2024-03-01 12:30:00Z",
      "2024-03-01T12:30:00",
      "2024-13-01T12:30:00Z",
      "2023-02-29T12:30:00Z",
      "2024-04-31T12:30:00Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T12:60:00Z",
      "2024-03-01T12:30:60Z",
      "2024-03-01T12:30:00.Z",
      "2024-03-01T12:30:00+0200",
      "2024-03-01T12:30:00+24:00",
      "2024-03-01T12:30:00Zx",
      "24-03-01T12:30:00Z",
      "2024-3-01T12:30:00Z",
      "\"2024-03-01T12:30:00Z\"",
      "9999-12-31T23:00:00-01:00",  // year 10000 in UTC
      "0000-01-01T00:30:00+01:00",  // before year 0 in UTC
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t);
    EXPECT_TRUE(Is(t.error(), ErrBadTime));
  }
}

TEST(Time, EveryWrittenTextReadsBackAndNoYearPast9999IsWritten) {
  const Time max = MaxRFC3339();
  EXPECT_EQ(FormatRFC3339(max), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(MinRFC3339()), "0000-01-01T00:00:00Z");
  struct Case {
    std::string_view name;
    Time t;
    Time reads;  // the instant the text reads back as
  };
  const Case cases[] = {
      {"the last instant", max, max},
      {"one nanosecond later", max.Add(std::chrono::nanoseconds{1}), max},
      {"centuries later", max.Add(std::chrono::hours{24 * 365 * 200}), max},
      {"before year 0", MinRFC3339().Add(-std::chrono::hours{1}), MinRFC3339()},
      {"last hour, shown east of UTC", max.Add(-std::chrono::minutes{30}).In(3600),
       max.Add(-std::chrono::minutes{30})},
      {"first hour, shown west of UTC", MinRFC3339().In(-3600), MinRFC3339()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = FormatRFC3339(c.t);
    EXPECT_EQ(text.find('-'), 4u) << text;
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, c.reads);
    EXPECT_EQ(FormatRFC3339(*back), text);
  }
}

TEST(Time, ArithmeticAndOrderLookAtTheInstant) {
  const Time a = Time::Unix(1'700'000'000, 900'000'000).In(3600);
  const Time b = a.Add(milliseconds{200});
  EXPECT_EQ(b.UnixSeconds(), 1'700'000'001);
  EXPECT_EQ(b.Nanosecond(), 100'000'000);
  EXPECT_EQ(b.OffsetSeconds(), 3600);
  EXPECT_EQ(b.Sub(a), milliseconds{200});
  EXPECT_EQ(a.Sub(b), -milliseconds{200});
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(a.Add(-milliseconds{900}), Time::Unix(1'700'000'000));
  EXPECT_EQ(a.Add(hours{24}).Add(-hours{24}), a);
  EXPECT_EQ(a.UTC(), a);  // same instant, other offset
  EXPECT_EQ(Time::Unix(5, -1), Time::Unix(4, 999'999'999));
  // Spans too long for a Duration saturate instead of wrapping.
  EXPECT_EQ(a.Sub(Time{}), Duration::max());
  EXPECT_EQ(Time{}.Sub(a), Duration::min());
}

TEST(Time, ConvertsToAndFromTheSystemClock) {
  const auto now = std::chrono::system_clock::now();
  const Time t = Time::FromSystem(now);
  EXPECT_EQ(t.OffsetSeconds(), 0);
  EXPECT_EQ(t.ToSystem(), now);
  EXPECT_EQ(Time::FromSystem(std::chrono::system_clock::time_point{}), Time::Unix(0));
  // The zero time lies outside the clock's range and clamps rather than overflowing.
  EXPECT_EQ(Time{}.ToSystem(), std::chrono::system_clock::time_point::min());
}

TEST(Time, LocalKeepsTheInstant) {
  const Time t = Time::Unix(1'700'000'000, 5);
  const Time local = t.Local();
  EXPECT_EQ(local, t);
  EXPECT_EQ(local.OffsetSeconds() % 60, 0);
  auto back = ParseRFC3339(FormatRFC3339(local));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

// Far past any calendar the system keeps, the local offset is unknown: the instant stays, in UTC.
TEST(Time, LocalBeyondTheSystemCalendarIsUTC) {
  const Time far = Time::Unix(std::int64_t{1} << 56);
  const Time local = far.Local();
  EXPECT_EQ(local, far);
  EXPECT_EQ(local.OffsetSeconds(), 0);
}

}  // namespace
}  // namespace hushgate::base
