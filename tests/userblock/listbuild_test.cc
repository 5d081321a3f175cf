/*
 * Checks the helpers that turn raw list text into clean domain names. Normalize runs over a table
 * of spellings and must return its cleaned text even when it judges the name invalid, Lines must
 * cut comments and blanks, and the two embedded lists go back through Normalize, which must leave
 * every entry unchanged.
 */
#include "userblock/listbuild.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hushgate::userblock::listbuild {
namespace {

TEST(ListbuildNormalize, ChecksDomainSyntax) {
  // A label may hold 63 characters but not 64, so these two strings sit on either side of the
  // limit.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  struct Case {
    std::string name, in, out;
    bool valid;
  };
  const Case cases[] = {
      {"trim, lower case, one trailing dot", "  Example.COM. ", "example.com", true},
      {"wildcard prefix", "*.example.com", "example.com", true},
      {"underscore in a label", "_dmarc.example.com", "_dmarc.example.com", true},
      {"digits with a letter", "1.2.3.x", "1.2.3.x", true},
      {"shortest", "a.b", "a.b", true},
      {"label of 63", label63 + ".com", label63 + ".com", true},
      {"label of 64", label64 + ".com", label64 + ".com", false},
      {"IPv4 address", "192.168.1.1", "192.168.1.1", false},
      {"no dot", "localhost", "localhost", false},
      {"two trailing dots keep one", "example.com..", "example.com.", false},
      {"empty label", "a..b", "a..b", false},
      {"leading hyphen", "-a.com", "-a.com", false},
      {"trailing hyphen", "a-.com", "a-.com", false},
      {"non-ASCII letter", "b\xc3\xa4r.de", "b\xc3\xa4r.de", false},
      {"blank inside", "a b.com", "a b.com", false},
      {"too short", "a.", "a", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Domain d = Normalize(c.in);
    EXPECT_EQ(d.Text, c.out);
    EXPECT_EQ(d.Valid, c.valid);
  }
  // The loop overshoots to 260 characters and the cut leaves 253, ending in "abc", whose last
  // letter becomes x. One more x makes 254, and since that label is still short, only the total
  // length can fail it.
  std::string long253;
  while (long253.size() < 253) {
    long253 += "abcdefghi.";
  }
  long253.resize(253);
  long253.back() = 'x';
  EXPECT_TRUE(Normalize(long253).Valid);
  EXPECT_FALSE(Normalize(long253 + "x").Valid);
}

TEST(ListbuildLines, CutsCommentsAndDropsBlankLines) {
  EXPECT_EQ(Lines("# head\n a.com # note\n\n\tb.com\r\n#\nc.com"),
            (std::vector<std::string>{"a.com", "b.com", "c.com"}));
  EXPECT_TRUE(Lines("").empty());
}

TEST(ListbuildEmbedded, ListsHoldValidDistinctDomains) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    std::size_t size;
  };
  const Case cases[] = {{"critical", Critical(), 25}, {"popular", Popular(), 69}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sizes are exact, so adding or removing an embedded entry means changing the number here
    // as well.
    EXPECT_EQ(c.list.size(), c.size);
    std::set<std::string> distinct;
    for (const std::string& d : c.list) {
      const Domain n = Normalize(d);
      EXPECT_TRUE(n.Valid) << d;
      EXPECT_EQ(n.Text, d);
      distinct.insert(d);
    }
    EXPECT_EQ(distinct.size(), c.list.size());
  }
}

}  // namespace
}  // namespace hushgate::userblock::listbuild
