#include "service/stats.h"

#include <ctime>

#include <gtest/gtest.h>

namespace hushgate::service {
namespace {

using namespace std::chrono_literals;

// The instant of a local wall-clock time, as the C library reads the zone.
base::Time local(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return base::Time::Unix(std::mktime(&tm));
}

TEST(DayStats, CountsEachSiteOncePerDayAndStartsAgainAfterMidnight) {
  base::Time now = local(2026, 12, 14, 23, 58);
  DayStats st([&now] { return now; });
  struct Step {
    const char* name;
    base::Time at;
    const char* entry;  // null: no hit
    std::string day;
    std::int64_t count;
    bool changed;
  };
  const Step steps[] = {
      {"first site", local(2026, 12, 14, 23, 58), "a.example", "2026-12-14", 1, true},
      {"same site again", local(2026, 12, 14, 23, 58), "a.example", "2026-12-14", 1, false},
      {"second site", local(2026, 12, 14, 23, 59), "b.example", "2026-12-14", 2, true},
      {"nothing new", local(2026, 12, 14, 23, 59), nullptr, "2026-12-14", 2, false},
      {"after midnight", local(2026, 12, 15, 0, 1), nullptr, "2026-12-15", 0, true},
      {"yesterday's site again", local(2026, 12, 15, 0, 2), "a.example", "2026-12-15", 1, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    now = s.at;
    if (s.entry != nullptr) {
      st.Hit(s.entry);
    }
    const DayStats::Dirty d = st.TakeDirty();
    EXPECT_EQ(d.Changed, s.changed);
    const DayStats::Count c = st.Today();
    EXPECT_EQ(c.Day, s.day);
    EXPECT_EQ(c.Count, s.count);
    if (d.Changed) {
      EXPECT_EQ(d.Day, s.day);
      EXPECT_EQ(d.Count, s.count);
    }
  }
}

TEST(DayStats, LoadKeepsOnlyTodaysCount) {
  base::Time now = local(2026, 12, 14, 9, 30);
  struct Case {
    const char* name;
    const char* day;
    std::int64_t want;
  };
  const Case cases[] = {
      {"today", "2026-12-14", 12},
      {"yesterday", "2026-12-13", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DayStats st([&now] { return now; });
    st.Load(c.day, 12);
    EXPECT_EQ(st.Today().Count, c.want);
    st.Hit("new.example");
    EXPECT_EQ(st.Today().Count, c.want + 1);
  }
}

TEST(LocalDay, UsesTheLocalZone) {
  EXPECT_EQ(LocalDay(local(2026, 1, 2, 0, 0)), "2026-01-02");
  EXPECT_EQ(LocalDay(local(2026, 1, 1, 23, 59)), "2026-01-01");
}

}  // namespace
}  // namespace hushgate::service
