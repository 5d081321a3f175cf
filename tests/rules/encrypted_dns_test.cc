#include "rules/encrypted_dns.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "userblock/listbuild.h"

namespace hushgate::rules {
namespace {

blocklist::Verdict match(std::string_view normalized) {
  return EncryptedDNS(blocklist::Suffixes(normalized));
}

// Blocking one of these would break Windows, updates or a large part of the web, or block a
// site the user can only block after a confirmation.
TEST(EncryptedDNS, BlocksNoCriticalOrPopularSite) {
  std::vector<std::string> sites = userblock::listbuild::Critical();
  const std::vector<std::string> popular = userblock::listbuild::Popular();
  sites.insert(sites.end(), popular.begin(), popular.end());
  ASSERT_GT(sites.size(), 50u);
  for (const std::string& site : sites) {
    SCOPED_TRACE(site);
    EXPECT_FALSE(match(site).Blocked());
    EXPECT_FALSE(match("www." + site).Blocked());
  }
}

TEST(EncryptedDNS, TableHoldsNormalizedDistinctNamesNoneUnderAnother) {
  std::set<std::string_view> seen;
  for (std::string_view name : EncryptedDNSNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(blocklist::Normalize(name), name);
    EXPECT_NE(name.find('.'), std::string_view::npos);  // never a whole top-level domain
    EXPECT_TRUE(seen.insert(name).second);
    EXPECT_EQ(match(name).Entry(), name);
    // An entry under another would be redundant: the walk finds the longer one first, so the
    // table's shape would hide which entry blocks.
    for (std::string_view other : EncryptedDNSNames) {
      if (other != name) {
        EXPECT_FALSE(name.ends_with("." + std::string(other))) << other;
      }
    }
  }
}

TEST(EncryptedDNS, MatchesAtLabelBoundariesOnly) {
  struct Case {
    std::string_view name, entry;
  };
  constexpr Case cases[] = {
      {"a.b.c.dns.google", "dns.google"},
      {"xdns.google", ""},
      {"google", ""},
      {"dns.google.com.example", ""},
      {"dns.google.com", "dns.google.com"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match(c.name).Entry(), c.entry);
  }
}

}  // namespace
}  // namespace hushgate::rules
