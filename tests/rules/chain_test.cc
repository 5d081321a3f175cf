#include "rules/chain.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocklist/list.h"
#include "blocklist/overlay.h"
#include "userblock/listbuild.h"

namespace hushgate::rules {
namespace {

TEST(Combined, AsksListKeywordsOverlayAndUserInThatOrder) {
  const auto list = blocklist::List::Parse("listed.test\nboth.test\n");
  blocklist::Overlay overlay;
  overlay.Set(std::vector<std::string>{"update.test", "deep.both.test"});
  UserSet user(
      std::vector<std::string>{"both.test", "mine.test", "x.update.test", "porn-user.test"});
  const auto base = Wrap(list);
  const Combined chain(*base, user, &overlay);

  struct Case {
    std::string_view name, query, entry;
  };
  constexpr Case cases[] = {
      {"built-in list", "www.listed.test", "listed.test"},
      {"list wins over user and overlay", "a.deep.both.test", "both.test"},
      {"keywords before overlay and user", "x.porn-user.test", "porn-user.test"},
      {"overlay before user", "a.x.update.test", "update.test"},
      {"user blocks", "sub.mine.test", "mine.test"},
      {"list, whatever the case", "WWW.Listed.Test.", "listed.test"},
      {"nothing", "example.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = chain.Match(c.query);
    EXPECT_EQ(v.Blocked(), !c.entry.empty());
    EXPECT_EQ(v.Entry(), c.entry);
  }
}

TEST(Combined, WithoutExtraSkipsThatStep) {
  const auto list = blocklist::List::Parse("listed.test\n");
  UserSet user(std::vector<std::string>{"mine.test"});
  const auto base = Wrap(list);
  const Combined chain(*base, user);
  EXPECT_EQ(chain.Match("a.mine.test").Entry(), "mine.test");
  EXPECT_EQ(chain.Match("www.xhamster.test").Entry(), "xhamster.test");
  EXPECT_FALSE(chain.Match("example.test").Blocked());
}

TEST(Combined, SeesUserChangesAtOnceThroughEveryCopy) {
  const auto list = blocklist::List::Parse("");
  UserSet user;
  const Combined chain(list, user);
  const Combined copy = chain;
  user.Add("later.test");
  EXPECT_EQ(copy.Match("www.later.test").Entry(), "later.test");
  user.Remove("later.test");
  EXPECT_FALSE(chain.Match("www.later.test").Blocked());
}

// The list this build embeds, with the keyword rules, blocks no everyday or critical site.
TEST(ShippedChain, BlocksNoCriticalOrPopularSite) {
  const blocklist::List list = blocklist::Default();
  ASSERT_GT(list.Len(), 0u);
  const auto base = Wrap(list);
  UserSet user;
  const Combined chain(*base, user);
  for (const auto& sites : {userblock::listbuild::Critical(), userblock::listbuild::Popular()}) {
    ASSERT_FALSE(sites.empty());
    for (const std::string& site : sites) {
      EXPECT_FALSE(chain.Match(site).Blocked()) << site << " by " << chain.Match(site).Entry();
      EXPECT_FALSE(chain.Match("www." + site).Blocked()) << "www." << site;
    }
  }
}

}  // namespace
}  // namespace hushgate::rules
