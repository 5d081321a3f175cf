/*
 * Checks how typed text becomes a blocking verdict. Parse takes the domain out of a URL, mail
 * address or wildcard, Check ranks that domain against the current blocklist and the critical and
 * popular lists, and Clean keeps the entries of a whole list that may stay. The small critical and
 * popular lists below are shared by the Check and Clean tests.
 */
#include "userblock/userblock.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocklist/list.h"

namespace hushgate::userblock {
namespace {

// google.com stands in both lists, so the tests show that critical wins over popular. "Bad Entry"
// is no domain and must not disturb the lookups.
const std::vector<std::string> critical = {"google.com", "windowsupdate.com", "Bad Entry"};
const std::vector<std::string> popular = {"reddit.com", "bbc.co.uk", "google.com"};

TEST(UserblockParse, TakesTheDomainOutOfWhatWasTyped) {
  struct Case {
    std::string_view in, domain;
    bool valid;
  };
  constexpr Case cases[] = {
      {"HTTPS://user:pw@WWW.Example.com:8443/path/x?q=1#frag", "example.com", true},
      {"  example.com/  ", "example.com", true},
      {"example.com\\share", "example.com", true},
      {"*.example.com", "example.com", true},
      {"ftp://www.a.b.example.org.", "a.b.example.org", true},
      {"mail@example.net", "example.net", true},
      {"www.com", "com", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"http://192.168.0.1:80/", "192.168.0.1", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto d = Parse(c.in);
    EXPECT_EQ(d.Text, c.domain);
    EXPECT_EQ(d.Valid, c.valid);
  }
}

TEST(UserblockCheck, VerdictsInTheirOrder) {
  const auto list = blocklist::List::Parse("blocked.test\nreddit.com\ngoogle.com\n");
  struct Case {
    std::string_view name, in;
    Verdict verdict;
    std::string_view domain, entry, site;
  };
  // The order is invalid, critical, already blocked, popular, ok. google.com is in all three lists
  // and comes out critical, while reddit.com is blocked and popular and comes out as already
  // blocked. Popular also catches a parent, so co.uk reports bbc.co.uk, but a name below a listed
  // site is ok.
  constexpr Case cases[] = {
      {"not a domain", "single", Verdict::Invalid, "", "", ""},
      {"label of 64", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com",
       Verdict::Invalid, "", "", ""},
      {"leading hyphen", "-x.com", Verdict::Invalid, "", "", ""},
      {"non-ASCII", "caf\xc3\xa9.fr", Verdict::Invalid, "", "", ""},
      {"top-level domain alone", "com", Verdict::Invalid, "", "", ""},
      {"critical site, even when blocked already", "https://www.google.com/search",
       Verdict::Critical, "google.com", "", "google.com"},
      {"parent of a critical site", "update.windowsupdate.com", Verdict::Ok,
       "update.windowsupdate.com", "", ""},
      {"blocked already", "x.blocked.test", Verdict::Already, "x.blocked.test", "blocked.test", ""},
      {"popular and blocked already", "reddit.com", Verdict::Already, "reddit.com", "reddit.com",
       ""},
      {"public suffix above a popular site", "co.uk", Verdict::Popular, "co.uk", "", "bbc.co.uk"},
      {"popular site itself", "BBC.co.uk", Verdict::Popular, "bbc.co.uk", "", "bbc.co.uk"},
      {"subdomain of a popular site", "news.bbc.co.uk", Verdict::Ok, "news.bbc.co.uk", "", ""},
      {"plain new site", "example.org", Verdict::Ok, "example.org", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Check(c.in, &list, critical, popular);
    EXPECT_EQ(Text(r.Verdict), Text(c.verdict));
    EXPECT_EQ(r.Domain, c.domain);
    EXPECT_EQ(r.Entry, c.entry);
    EXPECT_EQ(r.Site, c.site);
  }
  // Without a blocklist the already-blocked step drops out, so reddit.com falls through to
  // popular.
  EXPECT_EQ(Check("reddit.com", nullptr, critical, popular).Verdict, Verdict::Popular);
}

TEST(UserblockCheck, JSONLeavesOutEmptyMembers) {
  EXPECT_EQ(ToJSON(Result{}), R"({"verdict":"invalid"})");
  EXPECT_EQ(ToJSON(Check("co.uk", nullptr, critical, popular)),
            R"({"verdict":"popular","domain":"co.uk","site":"bbc.co.uk"})");
}

TEST(UserblockClean, KeepsOkAndPopularOnceUpToTheCap) {
  const auto list = blocklist::List::Parse("blocked.test\n");
  const std::vector<std::string> inputs = {"Example.com",  "https://www.example.com/x",
                                           "example.com.", "google.com",
                                           "blocked.test", "reddit.com",
                                           "nonsense",     "b.example.com"};
  // The first three inputs all parse to example.com and are kept once. Critical, already blocked
  // and invalid inputs go, and b.example.com stays although its parent is kept.
  EXPECT_EQ(Clean(inputs, &list, critical, popular),
            (std::vector<std::string>{"example.com", "reddit.com", "b.example.com"}));

  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) {
    many.push_back("site" + std::to_string(i) + ".test");
  }
  const auto kept = Clean(many, nullptr, critical, popular);
  // Of 600 valid sites the first 500 stay in input order, site0 to site499.
  ASSERT_EQ(kept.size(), MaxBlocks);
  EXPECT_EQ(kept.front(), "site0.test");
  EXPECT_EQ(kept.back(), "site499.test");
}

}  // namespace
}  // namespace hushgate::userblock
