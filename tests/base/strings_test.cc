#include "base/strings.h"

#include <gtest/gtest.h>

namespace hushgate::base {
namespace {

TEST(SplitHostPort, SplitsAddressesWithAPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"[::1]:53", true, "::1", 53},
      {":80", true, "", 80},
      {"localhost:0", true, "localhost", 0},
      {"127.0.0.1", false, "", 0},
      {"::1:53", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:53x", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (hp) {
      EXPECT_EQ(hp->first, c.host);
      EXPECT_EQ(hp->second, c.port);
    }
  }
}

TEST(JoinHostPort, BracketsIPv6AndReadsBackThroughSplitHostPort) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", 53, "127.0.0.1:53"},
      {"::1", 443, "[::1]:443"},
      {"localhost", 0, "localhost:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    const auto back = SplitHostPort(c.want);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, c.host);
    EXPECT_EQ(back->second, c.port);
  }
}

TEST(EqualFoldASCII, IgnoresTheCaseOfASCIILettersOnly) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-length"));
  EXPECT_FALSE(EqualFoldASCII("Content-Length", "content-lengt"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // 0x5B and 0x7B differ by the case bit, not letters
  EXPECT_FALSE(EqualFoldASCII("\xC9", "\xE9"));  // Latin-1 letters are not folded
}

TEST(Split, KeepsEmptyItems) {
  EXPECT_EQ(Split("a, b,,c", ','), (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(Split("", ','), std::vector<std::string>{""});
}

}  // namespace
}  // namespace hushgate::base
