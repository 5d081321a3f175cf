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

TEST(Split, KeepsEmptyItems) {
  EXPECT_EQ(Split("a, b,,c", ','), (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(Split("", ','), std::vector<std::string>{""});
}

}  // namespace
}  // namespace hushgate::base
