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

// A browser, tool or extension with its own encrypted DNS looks its server up by name first.
TEST(Combined, BlocksEncryptedDNSServicesLikeListEntries) {
  const auto list = blocklist::List::Parse("listed.test\n");
  UserSet user;
  const auto base = Wrap(list);
  const Combined chain(*base, user);
  struct Case {
    std::string_view query, entry;
  };
  constexpr Case cases[] = {
      {"cloudflare-dns.com", "cloudflare-dns.com"},
      {"mozilla.cloudflare-dns.com", "cloudflare-dns.com"},
      {"Chrome.Cloudflare-DNS.com.", "cloudflare-dns.com"},
      {"one.one.one.one", "one.one.one.one"},
      {"dns.google", "dns.google"},
      {"dns.quad9.net", "quad9.net"},
      {"dns.nextdns.io", "nextdns.io"},
      {"abc123.dns.nextdns.io", "nextdns.io"},
      {"doh.opendns.com", "doh.opendns.com"},
      {"dns.adguard-dns.com", "adguard-dns.com"},
      {"doh.cleanbrowsing.org", "cleanbrowsing.org"},
      {"adblock.dns.mullvad.net", "dns.mullvad.net"},
      {"freedns.controld.com", "controld.com"},
      {"doh.xfinity.com", "doh.xfinity.com"},
      {"private.canadianshield.cira.ca", "canadianshield.cira.ca"},
      {"doh.dns.sb", "dns.sb"},
      {"dns.alidns.com", "alidns.com"},
      // The sites beside the services stay open.
      {"www.cloudflare.com", ""},
      {"google.com", ""},
      {"www.opendns.com", ""},
      {"adguard.com", ""},
      {"mullvad.net", ""},
      {"cira.ca", ""},
      {"notcloudflare-dns.com", ""},
      {"dns.google.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto v = chain.Match(c.query);
    EXPECT_EQ(v.Blocked(), !c.entry.empty());
    EXPECT_EQ(v.Entry(), c.entry);
    EXPECT_EQ(base->Match(c.query).Entry(), c.entry);  // the wrapped list alone, unnormalized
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
