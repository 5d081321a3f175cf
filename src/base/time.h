// Instants and durations. A Time is an instant with nanosecond precision plus the zone offset
// it was read with, so that a time read from RFC 3339 text is written back byte for byte. The
// zero Time ("0001-01-01T00:00:00Z") means "not set". Comparisons and arithmetic look at the
// instant only; the offset is carried along for display.
//
// Values are plain immutable data, safe to copy between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hushgate::base {

// A signed span of time in nanoseconds (about ±292 years).
using Duration = std::chrono::nanoseconds;

// The compact text of a duration: "0s", "1.5s", "5m0s", "1h30m0s", "-2m3s", "250ms", "1.5µs".
[[nodiscard]] std::string FormatDuration(Duration d);

inline constexpr Fixed ErrBadTime{"time: not an RFC 3339 time"};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The instant `sec` seconds and `nsec` nanoseconds after 1970-01-01T00:00:00Z, in UTC.
  // `nsec` outside [0, 1e9) is carried into the seconds.
  [[nodiscard]] static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  // A system clock reading, in UTC.
  [[nodiscard]] static Time FromSystem(std::chrono::system_clock::time_point tp);

  [[nodiscard]] bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Seconds since 1970-01-01T00:00:00Z (negative before), and the nanoseconds in that second.
  [[nodiscard]] std::int64_t UnixSeconds() const;
  [[nodiscard]] std::int32_t Nanosecond() const { return nsec_; }
  // The zone offset this time is shown in, in seconds east of UTC.
  [[nodiscard]] std::int32_t OffsetSeconds() const { return offset_; }

  // The same instant shown in UTC, or at another offset (seconds east of UTC).
  [[nodiscard]] Time UTC() const { return In(0); }
  [[nodiscard]] Time In(std::int32_t offsetSeconds) const;
  // The same instant shown at the offset of this computer's local zone at that instant; in
  // UTC when the system cannot tell that offset (an instant beyond its calendar).
  [[nodiscard]] Time Local() const;

  // The instant `d` later (earlier if negative), at the same offset.
  [[nodiscard]] Time Add(Duration d) const;
  // The span from `other` to this instant, saturated at the limits of Duration.
  [[nodiscard]] Duration Sub(Time other) const;

  // The instant as a system clock reading, clamped to the clock's range (the zero time and
  // other times centuries away fall outside it).
  [[nodiscard]] std::chrono::system_clock::time_point ToSystem() const;

  [[nodiscard]] bool Before(Time other) const { return *this < other; }
  [[nodiscard]] bool After(Time other) const { return *this > other; }

  // Equality and order of the instant; the offset is ignored.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) {
      return c;
    }
    return a.nsec_ <=> b.nsec_;
  }

 private:
  // Seconds since 0001-01-01T00:00:00Z, so that a default-constructed Time is the zero time.
  std::int64_t sec_ = 0;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// The range RFC 3339 text can hold, four-digit years in UTC: 0000-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z.
[[nodiscard]] Time MinRFC3339();
[[nodiscard]] Time MaxRFC3339();

// The PC clock now, at the local offset. Decisions that tests must control take a clock
// function instead of calling this.
[[nodiscard]] Time Now();

// "2006-01-02T15:04:05.999999999Z07:00": up to nine fractional digits with trailing zeros
// dropped (none when the fraction is zero), "Z" for offset zero, else ±hh:mm. A time outside
// MinRFC3339..MaxRFC3339 is written as the nearer limit, and one whose date at its offset
// would leave four digits is written in UTC, so that every text written reads back.
[[nodiscard]] std::string FormatRFC3339(Time t);
// Reads "YYYY-MM-DDThh:mm:ss[.f...](Z|±hh:mm)", keeping the offset. Fraction digits past the
// ninth are dropped. Fails with ErrBadTime (wrapped, naming the text), also for an instant
// outside MinRFC3339..MaxRFC3339 (such as 9999-12-31T23:00:00-01:00).
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view text);

}  // namespace hushgate::base
