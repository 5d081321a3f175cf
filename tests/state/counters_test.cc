/*
 * Checks how the counters in the settings grow and when an event is left out. Count adds one only
 * when more than the kind's interval has passed since the last counted event, while CountTamper
 * adds each event to a total and to a count per word. Both stop at the largest 64-bit value
 * instead of overflowing, but still record the time.
 */
#include "state/counters.h"

#include <limits>

#include <gtest/gtest.h>

namespace hushgate::state {
namespace {

using namespace std::chrono_literals;

const base::Time T0 = base::Time::Unix(1'800'000'000);
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();

TEST(StateCount, CountsOnceInEachKindsIntervalAndHoldsAtTheLargestCount) {
  struct Case {
    const char* name;
    Counter kind;
    std::int64_t count;
    base::Time last;
    base::Time now;
    bool counted;
    std::int64_t after;
  };
  // The interval must be exceeded: 5 min after the last count is refused, 5 min and 1 ns is
  // counted.
  const Case cases[] = {
      {"never counted before", BypassCounter, 0, base::Time{}, T0, true, 1},
      {"exactly the interval later", BypassCounter, 1, T0, T0.Add(5min), false, 1},
      {"just past the interval", BypassCounter, 1, T0, T0.Add(5min + 1ns), true, 2},
      {"the clock set back before the last count", BypassCounter, 1, T0, T0.Add(-1h), false, 1},
      {"the other kind's interval", UninstallCounter, 1, T0, T0.Add(10s + 1ns), true, 2},
      {"no interval: the same instant again", ClockChangeCounter, 1, T0, T0, true, 2},
      {"at the largest count", BypassCounter, most, T0, T0.Add(1h), true, most},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    // Each kind carries pointers to its own members, so one loop covers all the counters.
    s.*c.kind.Count = c.count;
    s.*c.kind.LastAt = c.last;
    EXPECT_EQ(Count(s, c.kind, c.now), c.counted);
    EXPECT_EQ(s.*c.kind.Count, c.after);
    // A refused event leaves the time alone, so quick repeats cannot push the interval ahead.
    EXPECT_EQ(s.*c.kind.LastAt, c.counted ? c.now : c.last);
  }
}

TEST(StateCountTamper, CountsEachTamperingByItsWordAndHoldsAtTheLargestCounts) {
  Settings s;
  CountTamper(s, "hosts file", T0);
  CountTamper(s, "adapter DNS", T0);  // the same instant counts again
  CountTamper(s, "hosts file", T0.Add(1s));
  EXPECT_EQ(s.TamperCount, 3);
  EXPECT_EQ(s.Tampers,
            (std::map<std::string, std::int64_t>{{"adapter DNS", 1}, {"hosts file", 2}}));
  EXPECT_EQ(s.LastTamperWhat, "hosts file");
  EXPECT_EQ(s.LastTamperAt, T0.Add(1s));

  s.TamperCount = most;
  s.Tampers["vault"] = most;
  CountTamper(s, "vault", T0.Add(2s));
  EXPECT_EQ(s.TamperCount, most);
  EXPECT_EQ(s.Tampers["vault"], most);
  EXPECT_EQ(s.LastTamperWhat, "vault");
  EXPECT_EQ(s.LastTamperAt, T0.Add(2s));
}

}  // namespace
}  // namespace hushgate::state
