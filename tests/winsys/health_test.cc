#include "winsys/health.h"

#include <gtest/gtest.h>

#include "blocklist/list.h"
#include "dnsfilter/server.h"
#include "dnsstub/stub.h"
#include "winsys/internal/health.h"

namespace hushgate::winsys {
namespace {

using Strings = std::vector<std::string>;

TEST(NetworkServers, OnlyTheNetworksOwnIPv4ResolversOnceEach) {
  state::Settings s;
  s.LearnedDNS["{A}"] = {"192.168.1.1", "fd00::53", "1.1.1.3", "127.0.0.1"};
  s.LearnedDNS["{B}"] = {"10.0.0.1", "192.168.1.1"};
  s.OriginalDNS["{A}"] = {.V4DHCP = false,
                          .V4 = {"192.168.1.2", "::ffff:10.0.0.1", "1.0.0.3"},
                          .V6DHCP = false,
                          .V6 = {"fd00::54"}};
  EXPECT_EQ(networkServers(s), (Strings{"192.168.1.1", "10.0.0.1", "192.168.1.2"}));
  EXPECT_EQ(networkServers(state::Settings{}), Strings{});
}

constexpr base::Duration kShort = std::chrono::milliseconds(300);

std::unique_ptr<dnsstub::Stub> stub(dnsstub::Mode mode) {
  auto s = dnsstub::Stub::Start({.Reply = mode});
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

TEST(LookupVia, WorksOnlyWhenAnAnswerHoldsAnAddress) {
  struct Case {
    const char* name;
    dnsstub::Mode mode;
    bool works;
  };
  const Case cases[] = {
      {"answers", dnsstub::Mode::Answer, true},     {"never answers", dnsstub::Mode::Silent, false},
      {"SERVFAIL", dnsstub::Mode::ServFail, false}, {"NXDOMAIN", dnsstub::Mode::NXDomain, false},
      {"cut short", dnsstub::Mode::Short, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stub(c.mode);
    ASSERT_TRUE(s);
    EXPECT_EQ(lookupVia(s->Addr(), kShort), c.works);
    EXPECT_GE(s->Queries(), 1u);
  }
  EXPECT_FALSE(lookupVia("not-an-address", kShort));
}

TEST(LookupVia, AsksTheSecondNameWhenTheFirstGetsNothing) {
  auto s = stub(dnsstub::Mode::Silent);
  ASSERT_TRUE(s);
  EXPECT_FALSE(lookupVia(s->Addr(), kShort));
  EXPECT_EQ(s->Queries(), 4u);  // A and AAAA for each of the two names
}

// The filter as the service runs it, forwarding to `upstream`, on a free port.
struct filter {
  blocklist::List list = blocklist::List::Parse("listed.example\n");
  dnsfilter::Server server;
  explicit filter(const std::string& upstream)
      : server(dnsfilter::Config{.Matcher = list, .Upstreams = {upstream}}) {
    EXPECT_TRUE(server.ListenAndServe(std::vector<std::string>{"127.0.0.1:0"}));
  }
  std::string Addr() const { return server.Addrs().at(0); }
};

TEST(CheckHealth, ProbesFilterBuiltInAndNetworkResolvers) {
  auto good = stub(dnsstub::Mode::Answer);
  auto silent = stub(dnsstub::Mode::Silent);
  auto servfail = stub(dnsstub::Mode::ServFail);
  ASSERT_TRUE(good && silent && servfail);
  filter working(good->Addr());

  state::Settings s;
  ProbeTargets t{.Filter = silent->Addr(),
                 .Secondary = {servfail->Addr(), good->Addr()},
                 .NetworkPort = 53,
                 .PerName = kShort};
  failsafe::Probe p = CheckHealth(s, t);
  EXPECT_FALSE(p.Filter);
  EXPECT_TRUE(p.Secondary);
  EXPECT_FALSE(p.Network);  // no network resolvers known

  t.Filter = working.Addr();
  t.Secondary = {silent->Addr(), servfail->Addr()};
  p = CheckHealth(s, t);
  EXPECT_TRUE(p.Filter);
  EXPECT_FALSE(p.Secondary);
  EXPECT_TRUE(FilterWorks(t));
}

// Another program on the filter's port answers real names (it forwards to the router) or every
// name with loopback: neither is taken for the filter. The filter with no working upstream
// answers its canary but no real name, and does not count as working either.
TEST(FilterWorks, OnlyTheFilterItselfResolvingRealNames) {
  auto forwarder = stub(dnsstub::Mode::Answer);
  auto blanket = dnsstub::Stub::Start({.A = {127, 0, 0, 1}});
  auto silent = stub(dnsstub::Mode::Silent);
  ASSERT_TRUE(forwarder && blanket && silent);
  filter working(forwarder->Addr());
  filter cutOff(silent->Addr());
  struct Case {
    const char* name;
    std::string addr;
    bool works;
  };
  const Case cases[] = {
      {"the filter", working.Addr(), true},
      {"a program answering real names", forwarder->Addr(), false},
      {"a program answering loopback for every name", (*blanket)->Addr(), false},
      {"the filter without upstreams", cutOff.Addr(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTargets t;
    t.Filter = c.addr;
    t.PerName = kShort;
    EXPECT_EQ(FilterWorks(t), c.works);
  }
}

}  // namespace
}  // namespace hushgate::winsys
