// The simulated firewall's judgement of an outbound connection from the rules it stores.
#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "fakewin/reach.h"
#include "winsys/run.h"

namespace hushgate::fakewin {
namespace {

TEST(FakeWinReach, ABlockRuleTakesItsProtocolPortsAndAddressesOnly) {
  PC pc;
  pc.SetElevated(true);
  const auto add = [&](std::vector<std::string> args) {
    ASSERT_TRUE(winsys::netsh(pc.System().Run, args, winsys::ToolLimit));
  };
  add({"add", "rule", "name=Web", "dir=out", "action=block", "protocol=tcp",
       "remoteport=443,8000-8080", "remoteip=1.0.0.0-1.0.0.2,10.0.0.0/8,2001:db8::1"});
  add({"add", "rule", "name=AllUDP", "dir=out", "action=block", "protocol=udp"});
  add({"add", "rule", "name=Off", "dir=out", "action=block", "enable=no"});
  add({"add", "rule", "name=Allowed", "dir=out", "action=allow", "protocol=tcp"});
  add({"add", "rule", "name=Inbound", "dir=in", "action=block"});

  struct Case {
    const char* name;
    Proto proto;
    const char* ip;
    std::uint16_t port;
    std::optional<std::string> by;
  };
  const Case cases[] = {
      {"in the range", Proto::TCP, "1.0.0.2", 443, "Web"},
      {"past the range", Proto::TCP, "1.0.0.3", 443, std::nullopt},
      {"in the prefix, in the port range", Proto::TCP, "10.9.8.7", 8080, "Web"},
      {"other port", Proto::TCP, "10.9.8.7", 53, std::nullopt},
      {"IPv6 address listed", Proto::TCP, "2001:db8::1", 443, "Web"},
      {"IPv6 address not listed", Proto::TCP, "2001:db8::2", 443, std::nullopt},
      {"IPv4 form only in an IPv4 field", Proto::TCP, "::ffff:1.0.0.1", 443, std::nullopt},
      {"any UDP", Proto::UDP, "192.0.2.1", 53, "AllUDP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutboundBlockedBy(pc.M(), c.proto, c.ip, c.port), c.by);
  }
}

}  // namespace
}  // namespace hushgate::fakewin
