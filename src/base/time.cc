#include "base/time.h"

#include <ctime>
#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace hushgate::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr std::int64_t kUnixToInternal = 62'135'596'800;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  const sys_days days{year{static_cast<int>(y)} / month{m} / day{d}};
  return days.time_since_epoch().count();
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromUnix(std::int64_t unixSec) {
  using namespace std::chrono;
  std::int64_t days = unixSec / kSecondsPerDay;
  std::int64_t rest = unixSec % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()),          static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),      static_cast<unsigned>(rest / 3600),
               static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60)};
}

// Writes v / 10^prec's fraction with trailing zeros (and the point, if nothing is left) dropped;
// returns v / 10^prec.
std::uint64_t fracDigits(std::uint64_t v, int prec, std::string& out) {
  char digits[16];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) {
      digits[n++] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    out.push_back('.');
    while (n > 0) {
      out.push_back(digits[--n]);
    }
  }
  return v;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `n` digits at `pos`.
bool readNumber(std::string_view s, std::size_t& pos, int n, unsigned& out) {
  if (pos + static_cast<std::size_t>(n) > s.size()) {
    return false;
  }
  unsigned v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos++];
    if (!isDigit(c)) {
      return false;
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) {
    return false;
  }
  ++pos;
  return true;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) {
    return "0s";
  }
  // Unsigned so that the most negative value has a magnitude.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (n < 0) {
    out.push_back('-');
  }
  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    std::string_view unit;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    const std::uint64_t whole = fracDigits(u, prec, frac);
    out += fmt::to_string(whole);
    out += frac;
    out += unit;
    return out;
  }
  std::string frac;
  std::uint64_t secs = fracDigits(u, 9, frac);
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = secs / 60 % 60;
  secs %= 60;
  if (hours > 0) {
    out += fmt::format("{}h{}m", hours, minutes);
  } else if (minutes > 0) {
    out += fmt::format("{}m", minutes);
  }
  out += fmt::to_string(secs);
  out += frac;
  out.push_back('s');
  return out;
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  sec += nsec / kNanosPerSecond;
  nsec %= kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return Unix(0, ns.count());
}

std::int64_t Time::UnixSeconds() const {
  return sec_ - kUnixToInternal;
}

Time Time::In(std::int32_t offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Local() const {
  const std::int64_t unixSec = UnixSeconds();
  const auto tt = static_cast<std::time_t>(unixSec);
  std::tm local{};
  // fmt picks the platform's thread-safe call and throws when it fails (a time out of its range).
  try {
    local = fmt::localtime(tt);
  } catch (const fmt::format_error&) {
    return UTC();
  }
  const std::int64_t wall =
      daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday)) *
          kSecondsPerDay +
      local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return In(static_cast<std::int32_t>(wall - unixSec));
}

Time Time::Add(Duration d) const {
  const std::int64_t n = d.count();
  std::int64_t sec = sec_ + n / kNanosPerSecond;
  std::int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  } else if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  Time t = *this;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time other) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t secs = sec_ - other.sec_;  // no overflow: both lie within ±2^62
  const std::int64_t nanos = std::int64_t{nsec_} - other.nsec_;
  if (secs > kMax / kNanosPerSecond - 1) {
    return Duration{kMax};
  }
  if (secs < kMin / kNanosPerSecond + 1) {
    return Duration{kMin};
  }
  return Duration{secs * kNanosPerSecond + nanos};
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using std::chrono::system_clock;
  using SysSeconds = std::chrono::duration<std::int64_t>;
  const auto maxSec =
      std::chrono::duration_cast<SysSeconds>(system_clock::time_point::max().time_since_epoch())
          .count() -
      1;
  const auto minSec =
      std::chrono::duration_cast<SysSeconds>(system_clock::time_point::min().time_since_epoch())
          .count() +
      1;
  const std::int64_t s = UnixSeconds();
  if (s > maxSec) {
    return system_clock::time_point::max();
  }
  if (s < minSec) {
    return system_clock::time_point::min();
  }
  return system_clock::time_point{
      std::chrono::duration_cast<system_clock::duration>(SysSeconds{s}) +
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds{nsec_})};
}

Time Now() {
  return Time::FromSystem(std::chrono::system_clock::now()).Local();
}

Time MinRFC3339() {
  return Time::Unix(daysFromCivil(0, 1, 1) * kSecondsPerDay);
}

Time MaxRFC3339() {
  return Time::Unix(daysFromCivil(10000, 1, 1) * kSecondsPerDay - 1, kNanosPerSecond - 1);
}

std::string FormatRFC3339(Time t) {
  if (t.After(MaxRFC3339())) {
    t = MaxRFC3339();
  } else if (t.Before(MinRFC3339())) {
    t = MinRFC3339();
  }
  if (const std::int64_t wall = t.UnixSeconds() + t.OffsetSeconds();
      wall < MinRFC3339().UnixSeconds() || wall > MaxRFC3339().UnixSeconds()) {
    t = t.UTC();
  }
  const Civil c = civilFromUnix(t.UnixSeconds() + t.OffsetSeconds());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  fracDigits(static_cast<std::uint64_t>(t.Nanosecond()), 9, out);
  const std::int32_t offset = t.OffsetSeconds();
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  const auto bad = [text] {
    return Fail(
        WrapAs(Error(ErrBadTime), fmt::format("time: cannot read \"{}\" as RFC 3339", text)));
  };
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readNumber(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readNumber(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readNumber(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readNumber(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readNumber(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readNumber(text, pos, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{month}, std::chrono::day{day}};
  if (!ymd.ok()) {
    return bad();
  }
  std::int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && isDigit(text[pos])) {
      if (digits < 9) {
        nsec = nsec * 10 + (text[pos] - '0');
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) {
      return bad();
    }
    for (int i = digits; i < 9; ++i) {
      nsec *= 10;
    }
  }
  std::int32_t offset = 0;
  if (expect(text, pos, 'Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    unsigned oh = 0, om = 0;
    if (!readNumber(text, pos, 2, oh) || !expect(text, pos, ':') || !readNumber(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
    if (negative) {
      offset = -offset;
    }
  } else {
    return bad();
  }
  if (pos != text.size()) {
    return bad();
  }
  const std::int64_t wall =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  const Time t = Time::Unix(wall - offset, nsec).In(offset);
  if (t.Before(MinRFC3339()) || t.After(MaxRFC3339())) {
    return bad();
  }
  return t;
}

}  // namespace hushgate::base
