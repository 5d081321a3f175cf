#include "rules/user_set.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hushgate::rules {
namespace {

TEST(UserSetMatch, MatchesTheDomainAndItsSubdomainsUntilRemoved) {
  const std::vector<std::string> start = {"example.test", "other.test"};
  UserSet set(start);
  struct Case {
    std::string_view query, entry;
  };
  constexpr Case cases[] = {
      {"example.test", "example.test"},
      {"a.b.example.test", "example.test"},
      {"myexample.test", ""},
      {"test", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto v = set.Match(c.query);
    EXPECT_EQ(v.Blocked(), !c.entry.empty());
    EXPECT_EQ(v.Entry(), c.entry);
  }

  set.Add("sub.other.test");
  EXPECT_EQ(set.Match("x.sub.other.test").Entry(), "sub.other.test");  // most specific first
  set.Remove("example.test");
  EXPECT_FALSE(set.Match("example.test").Blocked());
  EXPECT_FALSE(set.Match("www.example.test").Blocked());
  EXPECT_EQ(set.Match("www.other.test").Entry(), "other.test");
  EXPECT_EQ(set.Len(), 2u);
}

TEST(UserSetMatch, AddAndRemoveUnderConcurrentReaders) {
  UserSet set(std::vector<std::string>{"stable.test"});
  std::atomic<bool> done = false;
  std::atomic<int> wrong = 0;
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (set.Match("www.stable.test").Entry() != "stable.test") {
          ++wrong;
        }
        const auto v = set.Match("a.flip.test");
        if (v.Blocked() && v.Entry() != "flip.test") {
          ++wrong;
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    set.Add("flip.test");
    set.Remove("flip.test");
  }
  done = true;
  readers.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(set.Len(), 1u);
}

}  // namespace
}  // namespace hushgate::rules
