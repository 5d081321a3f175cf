#include "trustedtime/clock.h"

#include <vector>

#include <gtest/gtest.h>

namespace hushgate::trustedtime {
namespace {

using namespace std::chrono_literals;

base::Time at(std::string_view rfc3339) {
  const auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time();
}

TEST(TrustedtimeMedian, TakesTheMiddleOfTheLongestEarliestRun) {
  const base::Time ten = at("2026-05-01T10:00:00Z");
  struct Case {
    const char* name;
    std::vector<base::Time> readings;
    base::Time want;  // zero: no agreement
  };
  const Case cases[] = {
      {"two agree, the later of the pair", {ten, ten.Add(30s), ten.Add(1h)}, ten.Add(30s)},
      {"one run of three gives its middle", {ten.Add(2min), ten, ten.Add(1min)}, ten.Add(1min)},
      {"two runs of two, the first wins", {ten, ten.Add(90s), ten.Add(3min)}, ten.Add(90s)},
      {"exactly two minutes apart agree", {ten, ten.Add(2min)}, ten.Add(2min)},
      {"two minutes and a nanosecond apart do not", {ten, ten.Add(2min + 1ns)}, {}},
      {"longer later run beats earlier pair",
       {ten, ten.Add(1min), ten.Add(1h), ten.Add(1h + 10s), ten.Add(1h + 20s)},
       ten.Add(1h + 10s)},
      {"equal readings agree", {ten, ten, ten.Add(5h)}, ten},
      {"even run of four gives the later middle",
       {ten, ten.Add(10s), ten.Add(20s), ten.Add(30s)},
       ten.Add(20s)},
      {"one reading", {ten}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Median(c.readings);
    if (c.want.IsZero()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrNoAgreement));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(base::FormatRFC3339(*got), base::FormatRFC3339(c.want));
    }
  }
}

// A PC clock and a monotonic clock that the test moves by hand.
struct FakeClocks {
  base::Time wall = at("2026-05-01T09:00:00Z");
  base::Duration mono = 1000h;

  Clock::Options options() {
    return {.Wall = [this] { return wall; }, .Monotonic = [this] { return mono; }};
  }
  void pass(base::Duration d) {
    wall = wall.Add(d);
    mono += d;
  }
};

Source fixed(base::Time t) {
  return [t](std::stop_token, std::chrono::steady_clock::time_point) -> base::Result<base::Time> {
    return t;
  };
}

Source failing() {
  return [](std::stop_token, std::chrono::steady_clock::time_point) -> base::Result<base::Time> {
    return base::Fail(base::Error("source down"));
  };
}

TEST(TrustedtimeSync, OneWrongServerIsOutvoted) {
  FakeClocks fake;
  const base::Time truth = at("2026-05-01T12:00:00Z");
  const base::Time seed = at("2026-04-01T00:00:00Z");
  Clock clock(seed, {fixed(truth), fixed(at("2031-01-01T00:00:00Z")), fixed(truth.Add(20s))},
              fake.options());
  ASSERT_TRUE(clock.Sync());
  fake.pass(90s);
  const Reading r = clock.Now();
  EXPECT_TRUE(r.Known);
  EXPECT_EQ(base::FormatRFC3339(r.Time), "2026-05-01T12:01:50Z");
}

TEST(TrustedtimeSync, ASingleAnsweringServerIsNeverTrusted) {
  FakeClocks fake;
  const base::Time seed = at("2026-04-01T00:00:00Z");
  Clock clock(seed, {failing(), fixed(at("2026-05-01T12:00:00Z")), fixed(base::Time())},
              fake.options());
  const auto st = clock.Sync();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoAgreement));
  EXPECT_FALSE(clock.Now().Known);
  EXPECT_EQ(clock.Now().Time, seed);
}

TEST(TrustedtimeSync, FailureKeepsThePreviousAnchor) {
  FakeClocks fake;
  base::Time a = at("2026-05-01T12:00:00Z");
  base::Time b = a;
  bool up = true;
  const auto switchable = [&](base::Time* t) -> Source {
    return [t, &up](std::stop_token,
                    std::chrono::steady_clock::time_point) -> base::Result<base::Time> {
      if (!up) {
        return base::Fail(base::Error("down"));
      }
      return *t;
    };
  };
  Clock clock(base::Time(), {switchable(&a), switchable(&b)}, fake.options());
  ASSERT_TRUE(clock.Sync());
  fake.pass(10min);
  up = false;
  EXPECT_FALSE(clock.Sync());
  const Reading r = clock.Now();
  EXPECT_TRUE(r.Known);
  EXPECT_EQ(base::FormatRFC3339(r.Time), "2026-05-01T12:10:00Z");
}

TEST(TrustedtimeSync, SourcesGetTheStopAndADeadline) {
  std::stop_source stop;
  stop.request_stop();
  int asked = 0;
  const Source watching =
      [&](std::stop_token token,
          std::chrono::steady_clock::time_point deadline) -> base::Result<base::Time> {
    ++asked;
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
    EXPECT_LE(deadline, std::chrono::steady_clock::now() + 8s);
    if (token.stop_requested()) {
      return base::Fail(base::Error("cancelled"));
    }
    return at("2026-05-01T12:00:00Z");
  };
  Clock clock(base::Time(), {watching, watching, watching});
  EXPECT_FALSE(clock.Sync(stop.get_token()));
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(clock.Sync());
}

TEST(TrustedtimeSync, AReSyncFarFromTheCountedTimeIsRefusedAndTheClockCountsOn) {
  const base::Time truth = at("2026-05-01T12:00:00Z");
  struct Case {
    const char* name;
    base::Duration after;  // monotonic time from the first synchronisation to the second
    base::Duration off;    // how far the second answer is from the counted time
    bool taken;
  };
  const Case cases[] = {
      {"a few seconds off", 30min, 4s, true},
      // After 30 minutes the bound is the slack and 1.8 s of drift.
      {"just within the bound", 30min, ResyncSlack + 1s, true},
      {"just beyond it", 30min, ResyncSlack + 2s, false},
      {"behind by as much", 30min, -(ResyncSlack + 2s), false},
      {"a month ahead", 30min, 30 * 24h + 1h, false},
      {"drift after 10 days without a re-sync", 240h, ResyncSlack + 14min, true},
      {"more than that", 240h, ResyncSlack + 15min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClocks fake;
    base::Time answer = truth;
    const Source source = [&](std::stop_token,
                              std::chrono::steady_clock::time_point) -> base::Result<base::Time> {
      return answer;
    };
    Clock clock(base::Time(), {source, source}, fake.options());
    ASSERT_TRUE(clock.Sync());
    fake.pass(c.after);
    fake.wall = fake.wall.Add(c.off);  // the PC clock moved with the answer
    answer = truth.Add(c.after + c.off);
    const auto st = clock.Sync();
    const base::Time counted = truth.Add(c.after);
    EXPECT_EQ(st.has_value(), c.taken);
    EXPECT_EQ(clock.Now().Time, c.taken ? answer : counted);
    EXPECT_TRUE(clock.Now().Known);
    if (!c.taken) {
      EXPECT_TRUE(base::Is(st.error(), ErrDisagrees));
      // Re-anchored on the counted time and the PC clock of that moment: no longer drifted,
      // and not asked again on every tick.
      EXPECT_FALSE(clock.Drifted());
      fake.pass(10min);
      EXPECT_EQ(clock.Now().Time, counted.Add(10min));
    }
  }
}

TEST(TrustedtimeClock, UnsynchronisedReportsTheSeedUnchanged) {
  FakeClocks fake;
  const base::Time seed = at("2026-04-01T00:00:00Z");
  const Clock clock(seed, {}, fake.options());
  fake.pass(72h);
  EXPECT_EQ(clock.Now().Time, seed);
  EXPECT_FALSE(clock.Now().Known);
  EXPECT_EQ(clock.Skew(), base::Duration::zero());
  fake.wall = fake.wall.Add(-5h);
  EXPECT_FALSE(clock.Drifted());
}

TEST(TrustedtimeClock, PCClockChangesMoveNeitherNowNorKnown) {
  FakeClocks fake;
  const base::Time truth = at("2026-05-01T12:00:00Z");
  Clock clock(base::Time(), {fixed(truth), fixed(truth)}, fake.options());
  ASSERT_TRUE(clock.Sync());
  // The PC clock was 3 h behind the trusted time at the anchor; no drift yet.
  EXPECT_EQ(clock.Skew(), -3h);
  EXPECT_FALSE(clock.Drifted());

  fake.pass(1h);
  fake.wall = fake.wall.Add(-3h);  // the user sets the PC clock back 3 hours
  const Reading r = clock.Now();
  EXPECT_TRUE(r.Known);
  EXPECT_EQ(base::FormatRFC3339(r.Time), "2026-05-01T13:00:00Z");
  EXPECT_EQ(clock.Skew(), -6h);
  EXPECT_TRUE(clock.Drifted());

  struct Case {
    const char* name;
    base::Duration move;
    bool drifted;
  };
  const Case cases[] = {
      {"30 s is within the drift", 30s, false},
      {"30 s and a nanosecond is not", 30s + 1ns, true},
      {"backwards alike", -30s - 1ns, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClocks f;
    Clock k(base::Time(), {fixed(truth), fixed(truth)}, f.options());
    ASSERT_TRUE(k.Sync());
    f.pass(10min);
    f.wall = f.wall.Add(c.move);
    EXPECT_EQ(k.Drifted(), c.drifted);
  }
}

}  // namespace
}  // namespace hushgate::trustedtime
