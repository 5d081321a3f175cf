#include "failsafe/failsafe.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace hushgate::failsafe {
namespace {

constexpr Probe onlyNetwork{.Filter = false, .Secondary = false, .Network = true};
constexpr Probe nothing{.Filter = false, .Secondary = false, .Network = false};
constexpr Probe filterUp{.Filter = true, .Secondary = true, .Network = true};
constexpr Probe resolversUp{.Filter = false, .Secondary = true, .Network = true};

TEST(TrackerObserve, ActsAfterConsecutiveObservationsOnly) {
  using enum Action;
  struct Case {
    const char* name;
    Tracker start;
    std::vector<Probe> probes;
    std::vector<Action> want;
    bool pausedAfter;
  };
  const Case cases[] = {
      {"three probes with only the network pause",
       {},
       {onlyNetwork, onlyNetwork, onlyNetwork},
       {None, None, Pause},
       true},
      {"a dead network in between starts the count again",
       {},
       {onlyNetwork, onlyNetwork, nothing, onlyNetwork, onlyNetwork, onlyNetwork},
       {None, None, None, None, None, Pause},
       true},
      {"working filtering resolvers never pause",
       {},
       {resolversUp, resolversUp, resolversUp, resolversUp},
       {None, None, None, None},
       false},
      {"a broken network never pauses", {}, {nothing, nothing, nothing}, {None, None, None}, false},
      {"paused, three working filters resume",
       {.Paused = true},
       {filterUp, filterUp, filterUp},
       {None, None, Resume},
       false},
      {"paused, a failing filter in between starts the count again",
       {.Paused = true},
       {filterUp, filterUp, resolversUp, filterUp, filterUp, filterUp},
       {None, None, None, None, None, Resume},
       false},
      {"needed 1 pauses at the first bad probe", {.Needed = 1}, {onlyNetwork}, {Pause}, true},
      {"a negative needed means three",
       {.Needed = -2},
       {onlyNetwork, onlyNetwork, onlyNetwork},
       {None, None, Pause},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t = c.start;
    std::vector<Action> got;
    for (const Probe& p : c.probes) {
      got.push_back(t.Observe(p));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(t.Paused, c.pausedAfter);
    EXPECT_EQ(t.Bad, 0);
    EXPECT_EQ(t.Good, 0);
  }
}

TEST(TrackerJSON, RoundTripsAndLeavesOutAZeroNeeded) {
  Tracker t{.Needed = 0, .Paused = true, .Bad = 0, .Good = 2};
  EXPECT_EQ(ToJSON(t), R"({"paused":true,"bad":0,"good":2})");
  t.Needed = 5;
  EXPECT_EQ(ToJSON(t), R"({"needed":5,"paused":true,"bad":0,"good":2})");
  const auto back = TrackerFromJSON(ToJSON(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Needed, 5);
  EXPECT_TRUE(back->Paused);
  EXPECT_EQ(back->Good, 2);
}

TEST(TrackerJSON, WithoutNeededBehavesAsThree) {
  auto t = TrackerFromJSON(R"({"paused":false,"bad":1,"good":0})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Needed, 0);
  EXPECT_EQ(t->Observe(onlyNetwork), Action::None);
  EXPECT_EQ(t->Observe(onlyNetwork), Action::Pause);
}

TEST(TrackerJSON, RefusesWhatIsNotATracker) {
  for (const char* text : {"", "[]", "{\"paused\":1}", "{\"bad\":\"x\"}", "{\"good\":"}) {
    SCOPED_TRACE(text);
    const auto t = TrackerFromJSON(text);
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrBadTracker));
  }
}

TEST(TrackerJSON, ReadsCountsWholeAndRefusesWhatDoesNotFit) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  struct Case {
    std::string_view name, text;
    bool ok;
    int needed, bad;  // as read, when ok
  };
  const Case cases[] = {
      {"largest int", R"({"needed":2147483647,"bad":2147483647})", true, kMax, kMax},
      {"negative threshold means the default", R"({"needed":-2147483648})", true, kMin, 0},
      {"2^32 + 1 would be 1 when cut", R"({"needed":4294967297})", false, 0, 0},
      {"bad count past int", R"({"bad":2147483648})", false, 0, 0},
      {"good count of 2^64-1", R"({"good":18446744073709551615})", false, 0, 0},
      {"threshold below int", R"({"needed":-2147483649})", false, 0, 0},
      {"negative count", R"({"bad":-1})", false, 0, 0},
      {"fraction", R"({"good":1.5})", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = TrackerFromJSON(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) {
      EXPECT_TRUE(base::Is(t.error(), ErrBadTracker));
      continue;
    }
    EXPECT_EQ(t->Needed, c.needed);
    EXPECT_EQ(t->Bad, c.bad);
  }

  // Counts read in at the top of int act without overflowing.
  auto full = TrackerFromJSON(R"({"needed":2147483647,"paused":true,"bad":0,"good":2147483647})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Observe(Probe{.Filter = true, .Secondary = true, .Network = true}),
            Action::Resume);
}

}  // namespace
}  // namespace hushgate::failsafe
