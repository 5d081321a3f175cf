#include "dnsfilter/internal/health.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hushgate::dnsfilter {
namespace {

using std::chrono::seconds;

TEST(Health, BackOffDoublesFromThirtySecondsAndStaysAtTenMinutes) {
  Health h;
  const Health::TimePoint t0{};
  const seconds want[] = {seconds(30),  seconds(60),  seconds(120), seconds(240),
                          seconds(480), seconds(600), seconds(600), seconds(600)};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i + 1);
    h.Mark("a:53", false, t0);
    ASSERT_TRUE(h.DownUntil("a:53").has_value());
    EXPECT_EQ(*h.DownUntil("a:53") - t0, want[i]);
  }
  h.Mark("a:53", true, t0);
  EXPECT_FALSE(h.DownUntil("a:53").has_value());
  h.Mark("a:53", false, t0);
  EXPECT_EQ(*h.DownUntil("a:53") - t0, seconds(30));  // a success cleared the count
}

TEST(Health, OrderPutsDownUpstreamsLastKeepingTheirOrder) {
  Health h;
  const Health::TimePoint t0{};
  const std::vector<std::string> list = {"a:53", "b:53", "c:53", "d:53"};
  h.Mark("a:53", false, t0);
  h.Mark("c:53", false, t0);
  h.Mark("c:53", false, t0);  // down for 60 s
  struct Case {
    const char* name;
    Health::TimePoint at;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"both down", t0, {"b:53", "d:53", "a:53", "c:53"}},
      {"a's 30 s end exactly now", t0 + seconds(30), {"a:53", "b:53", "d:53", "c:53"}},
      {"both back", t0 + seconds(61), list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.Order(list, c.at), c.want);
  }
}

}  // namespace
}  // namespace hushgate::dnsfilter
