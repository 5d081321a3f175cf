#include "winsys/upstream.h"

#include <gtest/gtest.h>

#include "winsys/internal/upstream.h"

namespace hushgate::winsys {
namespace {

using Strings = std::vector<std::string>;

TEST(UsableUpstream, RefusesWhatCannotServeAndCanonicalises) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.8.8.8", std::nullopt},
      {"::1", std::nullopt},
      {"169.254.1.1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"fe80::1%12", std::nullopt},
      {"224.0.0.1", std::nullopt},
      {"ff02::1", std::nullopt},
      {"fec0:0:0:ffff::1", std::nullopt},
      {"not an address", std::nullopt},
      {"", std::nullopt},
      {"1.1.1.3:53", std::nullopt},
      {"1.2.3", std::nullopt},      // Windows' own parser: 1.2.0.3
      {"010.0.0.1", std::nullopt},  // and 8.0.0.1
      {"192.168.1.1", "192.168.1.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2606:4700:4700:0:0:0:0:1113", "2606:4700:4700::1113"},
      {"FD00::0053", "fd00::53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UsableUpstream(c.in), c.out);
  }
}

TEST(ExtraUpstreams, OnceEachSortedWithoutOurs) {
  const std::map<std::string, Strings> learned = {
      {"{A}", {"192.168.1.1", "1.1.1.3", "fd00::53", "127.0.0.1"}},
      {"{B}", {"10.0.0.1", "192.168.1.1", "2606:4700:4700:0::1113"}},
  };
  const Strings ours = {"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"};
  EXPECT_EQ(ExtraUpstreams(learned, ours), (Strings{"10.0.0.1", "192.168.1.1", "fd00::53"}));
}

TEST(UpstreamAddrs, BuiltInFirstThenLearnedWithPorts) {
  state::Settings s;
  EXPECT_EQ(UpstreamAddrs(s), (Strings{"1.1.1.3:53", "1.0.0.3:53", "[2606:4700:4700::1113]:53",
                                       "[2606:4700:4700::1003]:53"}));
  s.LearnedDNS["{A}"] = {"fd00::53", "192.168.1.1", "1.0.0.3"};
  EXPECT_EQ(UpstreamAddrs(s),
            (Strings{"1.1.1.3:53", "1.0.0.3:53", "[2606:4700:4700::1113]:53",
                     "[2606:4700:4700::1003]:53", "192.168.1.1:53", "[fd00::53]:53"}));
}

TEST(WithPort, BracketsIPv6) {
  EXPECT_EQ(withPort("1.1.1.3", 53), "1.1.1.3:53");
  EXPECT_EQ(withPort("fd00::53", 5353), "[fd00::53]:5353");
}

}  // namespace
}  // namespace hushgate::winsys
