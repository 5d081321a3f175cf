#include "winsys/internal/adapters.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "winsys/run.h"

namespace hushgate::winsys {
namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view kEth = "{E0000000-0000-0000-0000-000000000001}";
constexpr std::string_view kWifi = "{E0000000-0000-0000-0000-000000000002}";
constexpr std::string_view kVPN = "{E0000000-0000-0000-0000-000000000003}";

const Strings kOurV4 = {"127.0.0.1", "1.1.1.3", "1.0.0.3"};
const Strings kOurV6 = {"::1", "2606:4700:4700::1113", "2606:4700:4700::1003"};

fakewin::Adapter physical(std::string name, std::string_view guid) {
  return {.Name = std::move(name),
          .InterfaceGuid = std::string(guid),
          .InterfaceDescription = "Intel(R) Ethernet Connection",
          .HardwareInterface = true};
}

fakewin::Adapter virtualAdapter(std::string name, std::string_view guid) {
  return {.Name = std::move(name),
          .InterfaceGuid = std::string(guid),
          .InterfaceDescription = "WireGuard Tunnel",
          .HardwareInterface = false};
}

class AdaptersTest : public ::testing::Test {
 protected:
  base::Status pass() { return pointDNSAtUs(pc.System(), passes, s); }
  int powershellCalls() { return static_cast<int>(pc.CommandsOf("powershell.exe").size()); }

  fakewin::PC pc;
  DNSPasses passes;
  state::Settings s;
};

// The adapter of that GUID as the listing gives it.
adapter listed(fakewin::PC& pc, std::string_view guid) {
  auto all = listAdapters(pc.System());
  EXPECT_TRUE(all) << all.error().Text();
  for (const adapter& a : all.value_or(std::vector<adapter>{})) {
    if (a.InterfaceGuid == guid) {
      return a;
    }
  }
  ADD_FAILURE() << "no adapter " << guid;
  return {};
}

TEST_F(AdaptersTest, OursOnlyWhenBothListsAreExactlyTheFilters) {
  struct Case {
    const char* name;
    Strings v4, v6;
    bool ipv6Bound;
    bool ours;
  };
  const Case cases[] = {
      {"both exactly ours", kOurV4, kOurV6, true, true},
      {"IPv6 in long form",
       kOurV4,
       {"0:0:0:0:0:0:0:1", "2606:4700:4700:0:0:0:0:1113", "2606:4700:4700::1003"},
       true,
       true},
      {"router behind the filter",
       {"127.0.0.1", "1.1.1.3", "1.0.0.3", "192.168.1.1"},
       kOurV6,
       true,
       false},
      {"filter first, one resolver", {"127.0.0.1", "1.1.1.3"}, kOurV6, true, false},
      {"filter second", {"1.1.1.3", "127.0.0.1"}, kOurV6, true, false},
      {"IPv4 by DHCP", {}, kOurV6, true, false},
      {"another loopback", {"127.0.0.2", "1.1.1.3", "1.0.0.3"}, kOurV6, true, false},
      {"router's ULA as IPv6 DNS", kOurV4, {"fd00::1"}, true, false},
      {"IPv6 by DHCP/RA", kOurV4, {}, true, false},
      {"IPv6 unbound: its list is not used", kOurV4, {}, false, true},
  };
  pc.AddAdapter(physical("Ethernet", kEth));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pc.SetStaticDNS(kEth, false, c.v4);
    pc.SetStaticDNS(kEth, true, c.v6);
    adapter a = listed(pc, kEth);
    a.IPv6 = c.ipv6Bound;
    const Strings none;
    EXPECT_EQ(isOurs(pc.System().Reg, a, &none), c.ours);
    EXPECT_EQ(isOurs(pc.System().Reg, a, nullptr), c.ours);
  }
}

TEST_F(AdaptersTest, TheListingTellsWhetherIPv6IsBound) {
  pc.AddAdapter(physical("Ethernet", kEth));
  fakewin::Adapter noV6 = physical("Wi-Fi", kWifi);
  noV6.IPv6 = false;
  pc.AddAdapter(noV6);
  EXPECT_TRUE(listed(pc, kEth).IPv6);
  EXPECT_FALSE(listed(pc, kWifi).IPv6);
  // Pointed once, the adapter without IPv6 is ours with its IPv4 list alone.
  ASSERT_TRUE(pass());
  EXPECT_EQ(pc.StaticDNS(kWifi, true), Strings{});
  EXPECT_TRUE(dnsOK(pc.System(), &s));
}

// An IPv6 server or a router added by hand beside the filter was taken for ours: the adapter
// counted as pointed at the filter when its first IPv4 server was 127.0.0.1.
TEST_F(AdaptersTest, ServersAddedBesideTheFilterArePutBackAndCounted) {
  pc.AddAdapter(physical("Ethernet", kEth));
  pc.SetDHCPDNS(kEth, {"192.168.1.1"});
  ASSERT_TRUE(pass());
  ASSERT_TRUE(dnsOK(pc.System(), &s));
  ASSERT_EQ(s.TamperCount, 0);

  struct Case {
    const char* name;
    bool v6;
    Strings servers;
  };
  const Case cases[] = {
      {"router's ULA as IPv6 DNS", true, {"fd00::1"}},
      {"router behind the filter", false, {"127.0.0.1", "1.1.1.3", "1.0.0.3", "192.168.1.1"}},
      {"IPv6 filter first, then a public resolver", true, {"::1", "2001:4860:4860::8888"}},
  };
  std::int64_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pc.SetStaticDNS(kEth, c.v6, c.servers);
    EXPECT_FALSE(dnsOK(pc.System(), &s));
    EXPECT_FALSE(dnsOK(pc.System()));
    ASSERT_TRUE(pass());  // the changed signature brings a pass at once
    EXPECT_EQ(pc.StaticDNS(kEth, false), kOurV4);
    EXPECT_EQ(pc.StaticDNS(kEth, true), kOurV6);
    EXPECT_TRUE(dnsOK(pc.System(), &s));
    EXPECT_EQ(s.TamperCount, ++counted);
    EXPECT_EQ(s.LastTamperWhat, "adapter DNS");
  }
  EXPECT_EQ(s.Tampers, (std::map<std::string, std::int64_t>{{"adapter DNS", counted}}));
}

TEST_F(AdaptersTest, OnlyAChangeAfterTheAdapterWasOursCounts) {
  pc.AddAdapter(physical("Ethernet", kEth));
  ASSERT_TRUE(pass());  // the first pointing is no tampering
  EXPECT_EQ(s.TamperCount, 0);

  // A pause gives DNS back; the pass after it ends points the adapter again, uncounted.
  ASSERT_TRUE(restoreDNS(pc.System(), s));
  ForceFullPass(pc.System(), passes);
  ASSERT_TRUE(pass());
  EXPECT_EQ(s.TamperCount, 0);
  EXPECT_TRUE(dnsOK(pc.System(), &s));

  // An adapter that appears after the first complete pass is counted as new.
  pc.AddAdapter(physical("Wi-Fi", kWifi));
  ASSERT_TRUE(pass());
  EXPECT_EQ(s.Tampers, (std::map<std::string, std::int64_t>{{"new adapter", 1}}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(s.TamperCount, 1);
}

TEST_F(AdaptersTest, PointsAdaptersNotOursAndLeavesOursAlone) {
  const std::uint32_t eth = pc.AddAdapter(physical("Ethernet", kEth));
  pc.AddAdapter(physical("Wi-Fi", kWifi));
  pc.SetStaticDNS(kEth, false, kOurV4);
  pc.SetStaticDNS(kEth, true, kOurV6);
  pc.SetStaticDNS(kWifi, false, {"1.1.1.3", "127.0.0.1"});

  ASSERT_TRUE(pass());
  EXPECT_EQ(pc.StaticDNS(kWifi, false), kOurV4);
  EXPECT_EQ(pc.StaticDNS(kWifi, true), kOurV6);
  EXPECT_EQ(pc.StaticDNS(kEth, false), kOurV4);
  for (const auto& c : pc.Commands()) {
    EXPECT_EQ(c.find("Set-DnsClientServerAddress -InterfaceIndex " + std::to_string(eth) + " "),
              std::string::npos);
  }
  EXPECT_FALSE(s.OriginalDNS.contains(std::string(kEth)));
  EXPECT_TRUE(s.KnownDNSReady);
  EXPECT_TRUE(dnsOK(pc.System()));
}

TEST_F(AdaptersTest, RecordsOriginalsOnceAndRestoresDHCPAndStaticInOrder) {
  pc.AddAdapter(physical("Ethernet", kEth));
  pc.AddAdapter(physical("Wi-Fi", kWifi));
  pc.SetDHCPDNS(kEth, {"192.168.1.1"});
  pc.SetStaticDNS(kWifi, false, {"192.168.1.2", "192.168.1.3"});
  pc.SetStaticDNS(kWifi, true, {"fd00::53"});

  ASSERT_TRUE(pass());
  const state::AdapterDNS dhcp{.V4DHCP = true, .V4 = {}, .V6DHCP = true, .V6 = {}};
  const state::AdapterDNS fixed{
      .V4DHCP = false, .V4 = {"192.168.1.2", "192.168.1.3"}, .V6DHCP = false, .V6 = {"fd00::53"}};
  EXPECT_EQ(s.OriginalDNS.at(std::string(kEth)), dhcp);
  EXPECT_EQ(s.OriginalDNS.at(std::string(kWifi)), fixed);

  // Someone changes the adapter back; the next pass points it again but keeps the original.
  pc.SetStaticDNS(kWifi, false, {"9.9.9.9"});
  ASSERT_TRUE(pass());
  EXPECT_EQ(s.OriginalDNS.at(std::string(kWifi)), fixed);
  EXPECT_EQ(pc.StaticDNS(kWifi, false), kOurV4);

  pc.ClearCommands();
  ASSERT_TRUE(restoreDNS(pc.System(), s));
  EXPECT_EQ(powershellCalls(), 2);  // the listing, then one script for all adapters
  EXPECT_EQ(pc.StaticDNS(kEth, false), Strings{});
  EXPECT_EQ(pc.StaticDNS(kEth, true), Strings{});
  EXPECT_EQ(pc.StaticDNS(kWifi, false), (Strings{"192.168.1.2", "192.168.1.3"}));
  EXPECT_EQ(pc.StaticDNS(kWifi, true), Strings{"fd00::53"});
  EXPECT_FALSE(dnsOK(pc.System()));
}

TEST_F(AdaptersTest, VirtualAdaptersGetLearnedServersAndPhysicalOnesNever) {
  pc.AddAdapter(physical("Ethernet", kEth));
  pc.AddAdapter(virtualAdapter("VPN", kVPN));
  pc.SetDHCPDNS(kEth, {"192.168.1.1"});
  pc.SetDHCPDNS(kVPN, {"10.8.0.1"});

  ASSERT_TRUE(pass());
  EXPECT_EQ(pc.StaticDNS(kVPN, false), (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3", "10.8.0.1"}));
  EXPECT_EQ(pc.StaticDNS(kEth, false), kOurV4);
  EXPECT_EQ(s.LearnedDNS.at(std::string(kEth)), Strings{"192.168.1.1"});
  EXPECT_EQ(s.LearnedDNS.at(std::string(kVPN)), Strings{"10.8.0.1"});
  EXPECT_EQ(s.KnownDNS, Strings{"10.8.0.1"});
  EXPECT_EQ(s.BypassCount, 0);  // the first pass only learns

  const auto [v4, v6] = dnsServerLists(adapter{.Name = "VPN",
                                               .InterfaceGuid = std::string(kVPN),
                                               .InterfaceDescription = "WireGuard Tunnel",
                                               .HardwareInterface = false,
                                               .Status = "Up"},
                                       {"10.8.0.1", "1.1.1.3", "fd00::1", "127.0.0.1"});
  EXPECT_EQ(v4, (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3", "10.8.0.1"}));
  EXPECT_EQ(v6, (Strings{"::1", "2606:4700:4700::1113", "2606:4700:4700::1003", "fd00::1"}));
}

TEST_F(AdaptersTest, NewVPNServerCountsOncePerFiveMinutes) {
  pc.AddAdapter(virtualAdapter("VPN", kVPN));
  pc.SetDHCPDNS(kVPN, {"10.8.0.1"});
  ASSERT_TRUE(pass());
  ASSERT_EQ(s.BypassCount, 0);

  pc.SetDHCPDNS(kVPN, {"10.8.0.2"});
  ASSERT_TRUE(pass());
  EXPECT_EQ(s.BypassCount, 1);
  EXPECT_EQ(s.LastBypassAt, pc.Now());

  pc.Advance(std::chrono::minutes(2));
  pc.SetDHCPDNS(kVPN, {"10.8.0.3"});
  ASSERT_TRUE(pass());
  EXPECT_EQ(s.BypassCount, 1);
  EXPECT_EQ(s.KnownDNS, (Strings{"10.8.0.1", "10.8.0.2", "10.8.0.3"}));

  pc.Advance(std::chrono::minutes(4));
  pc.SetDHCPDNS(kVPN, {"10.8.0.4", "10.8.0.5"});
  ASSERT_TRUE(pass());
  EXPECT_EQ(s.BypassCount, 2);  // two new servers in one pass count once
}

TEST(NoteVPNDNS, KnownDNSStopsAtSixtyFour) {
  state::Settings s;
  Strings many;
  for (int i = 0; i < 70; ++i) {
    many.push_back("10.9.0." + std::to_string(i));
  }
  EXPECT_FALSE(noteVPNDNS(s, many, base::Time::Unix(1'800'000'000)));
  EXPECT_EQ(s.KnownDNS.size(), knownDNSMax);
  EXPECT_EQ(s.BypassCount, 0);
  s.KnownDNSReady = true;
  EXPECT_TRUE(noteVPNDNS(s, {"10.9.0.69"}, base::Time::Unix(1'800'000'000)));
  EXPECT_EQ(s.KnownDNS.size(), knownDNSMax);
}

TEST_F(AdaptersTest, NamesWithQuotationMarksAreAddressedExactly) {
  const std::string names[] = {"Bob's VPN", "Caf\u00e9 \u2019Wi-Fi\u2018", "'"};
  const std::string_view guids[] = {kVPN, kWifi, kEth};
  for (int i = 0; i < 3; ++i) {
    pc.AddAdapter(virtualAdapter(names[i], guids[i]));
    pc.SetStaticDNS(guids[i], false, {"192.168.7." + std::to_string(i + 1)});
  }
  ASSERT_TRUE(pass());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(
        isOurs(pc.System().Reg, listed(pc, guids[i]), &s.LearnedDNS.at(std::string(guids[i]))));
    EXPECT_EQ(s.LearnedDNS.at(std::string(guids[i])),
              Strings{"192.168.7." + std::to_string(i + 1)});
  }
  for (const Strings& args : pc.CommandsOf("powershell.exe")) {
    EXPECT_EQ(args.back().find("-InterfaceAlias"), std::string::npos) << args.back();
  }
  ASSERT_TRUE(restoreDNS(pc.System(), s));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pc.StaticDNS(guids[i], false), Strings{"192.168.7." + std::to_string(i + 1)});
  }
}

TEST_F(AdaptersTest, RemovedAdapterLosesItsLearnedServersButKeepsItsOriginal) {
  pc.AddAdapter(physical("Ethernet", kEth));
  pc.AddAdapter(physical("Wi-Fi", kWifi));
  pc.SetDHCPDNS(kEth, {"192.168.1.1"});
  pc.SetDHCPDNS(kWifi, {"192.168.2.1"});
  ASSERT_TRUE(pass());
  ASSERT_TRUE(s.LearnedDNS.contains(std::string(kWifi)));

  pc.RemoveAdapter(kWifi);
  ForceFullPass(pc.System(), passes);
  ASSERT_TRUE(pass());
  EXPECT_FALSE(s.LearnedDNS.contains(std::string(kWifi)));
  EXPECT_TRUE(s.LearnedDNS.contains(std::string(kEth)));
  EXPECT_TRUE(s.OriginalDNS.contains(std::string(kWifi)));
  // Restoring skips the adapter that is gone.
  ASSERT_TRUE(restoreDNS(pc.System(), s));
}

TEST_F(AdaptersTest, UnchangedSignatureSkipsThePassUntilFiveMinutesHavePassed) {
  pc.AddAdapter(physical("Ethernet", kEth));
  pc.SetDHCPDNS(kEth, {"192.168.1.1"});
  ASSERT_TRUE(pass());

  pc.Advance(std::chrono::minutes(2));
  pc.ClearCommands();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(pc.Commands().empty());

  // A change in the registry is seen at once.
  pc.SetStaticDNS(kEth, false, {"8.8.8.8"});
  ASSERT_TRUE(pass());
  EXPECT_EQ(pc.StaticDNS(kEth, false), kOurV4);
  EXPECT_FALSE(pc.Commands().empty());

  pc.Advance(std::chrono::minutes(2));
  pc.ClearCommands();
  ASSERT_TRUE(pass());
  EXPECT_TRUE(pc.Commands().empty());

  pc.Advance(std::chrono::minutes(4));  // six minutes after the last full pass
  ASSERT_TRUE(pass());
  EXPECT_EQ(powershellCalls(), 1);  // the listing; nothing to set
}

TEST_F(AdaptersTest, OneFailingAdapterDoesNotStopTheOthersAndForcesAFullPass) {
  pc.AddAdapter(physical("Ethernet", kEth));
  pc.AddAdapter(physical("Wi-Fi", kWifi));
  pc.FailDNSFor("Ethernet");

  auto st = pass();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("set dns: powershell.exe")) << st.error().Text();
  EXPECT_NE(st.error().Text().find("Access is denied."), std::string::npos);
  EXPECT_EQ(pc.StaticDNS(kWifi, false), kOurV4);

  pc.ClearCommands();
  EXPECT_FALSE(pass());
  EXPECT_FALSE(pc.Commands().empty());
}

TEST_F(AdaptersTest, AdapterWithoutIPv6StillGetsItsIPv4Servers) {
  auto a = physical("Ethernet", kEth);
  a.IPv6 = false;
  pc.AddAdapter(a);
  ASSERT_TRUE(pass());
  EXPECT_EQ(pc.StaticDNS(kEth, false), kOurV4);
  EXPECT_EQ(pc.StaticDNS(kEth, true), Strings{});
}

TEST_F(AdaptersTest, ListingSkipsVirtualSwitchesAndAdaptersWithoutGuid) {
  const std::uint32_t eth = pc.AddAdapter(physical("Ethernet", kEth));
  pc.AddAdapter({.Name = "vEthernet (Default Switch)",
                 .InterfaceGuid = std::string(kWifi),
                 .InterfaceDescription = "Hyper-V Virtual Ethernet Adapter"});
  pc.AddAdapter({.Name = "Ghost", .InterfaceGuid = "", .InterfaceDescription = "Ghost"});
  auto list = listAdapters(pc.System());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], (adapter{.Name = "Ethernet",
                                 .InterfaceGuid = std::string(kEth),
                                 .InterfaceIndex = eth,
                                 .InterfaceDescription = "Intel(R) Ethernet Connection",
                                 .HardwareInterface = true,
                                 .Status = "Up",
                                 .IPv6 = true}));

  pc.SetTool("powershell", [](std::span<const std::string>) { return os::Exit{0, "oops\r\n"}; });
  auto bad = listAdapters(pc.System());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse adapters: ")) << bad.error().Text();
  // A failed listing abandons the pass and forgets the signature.
  EXPECT_FALSE(pass());
  EXPECT_FALSE(dnsOK(pc.System()));
}

// A card bound to a Hyper-V external switch (or a disabled one) is listed but has no IP
// interface; setting its DNS failed every pass, so dnsOK never held and restoring failed.
TEST_F(AdaptersTest, AdaptersWithoutAnIPInterfaceAreLeftAlone) {
  pc.AddAdapter(physical("Ethernet", kEth));
  auto bound = physical("Ethernet 2", kWifi);
  bound.IPInterface = false;
  pc.AddAdapter(bound);
  pc.SetStaticDNS(kEth, false, {"192.168.1.2"});

  auto st = pass();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(pc.StaticDNS(kEth, false), kOurV4);
  EXPECT_EQ(pc.StaticDNS(kWifi, false), Strings{});
  EXPECT_FALSE(s.OriginalDNS.contains(std::string(kWifi)));
  EXPECT_TRUE(dnsOK(pc.System()));

  // Disabled between the listing and the setting: "no DNS client object" is nothing to do.
  pc.SetIPInterface(kWifi, true);
  pc.AfterListing([&] { pc.SetIPInterface(kWifi, false); });
  ForceFullPass(pc.System(), passes);
  st = pass();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(pc.StaticDNS(kWifi, false), Strings{});

  s.OriginalDNS[std::string(kWifi)] =
      state::AdapterDNS{.V4DHCP = false, .V4 = {"10.0.0.53"}, .V6DHCP = true, .V6 = {}};
  st = restoreDNS(pc.System(), s);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(pc.StaticDNS(kEth, false), Strings{"192.168.1.2"});
}

// The cmdlets read -InterfaceAlias as a wildcard pattern ("VPN [x]" never matched itself and
// kept its own DNS), and names outside the OEM code page came back as "?"s, a pattern that
// matched a different adapter. Adapters are addressed by interface index instead.
TEST_F(AdaptersTest, AdaptersAreAddressedByIndexWhateverTheirName) {
  struct Case {
    const char* name;
    std::string adapterName;
    std::string listedName;  // as it comes through the OEM code page
  };
  const Case cases[] = {
      {"wildcard brackets", "VPN [x]", "VPN [x]"},
      {"outside the OEM code page", "Сеть", "????"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakewin::PC machine;
    DNSPasses fresh;
    state::Settings settings;
    machine.AddAdapter(virtualAdapter(c.adapterName, kVPN));
    machine.AddAdapter(physical("WLAN", kWifi));
    machine.SetStaticDNS(kVPN, false, {"192.168.7.1"});
    machine.SetStaticDNS(kWifi, false, {"192.168.5.5"});

    auto list = listAdapters(machine.System());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Name, c.listedName);

    auto st = pointDNSAtUs(machine.System(), fresh, settings);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(machine.StaticDNS(kVPN, false),
              (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3", "192.168.7.1"}));
    EXPECT_EQ(machine.StaticDNS(kWifi, false), kOurV4);

    st = restoreDNS(machine.System(), settings);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(machine.StaticDNS(kVPN, false), Strings{"192.168.7.1"});
    EXPECT_EQ(machine.StaticDNS(kWifi, false), Strings{"192.168.5.5"});
  }
}

TEST_F(AdaptersTest, PauseRestoresDeletesTheDNSRulesAndFlushes) {
  pc.SetElevated(true);  // the service runs as the local system account
  pc.AddAdapter(physical("Ethernet", kEth));
  pc.SetStaticDNS(kEth, false, {"192.168.1.2"});
  ASSERT_TRUE(pass());
  pc.AddFirewallRule({.Name = "HushgateDNS-UDP", .Props = {}});
  pc.AddFirewallRule({.Name = "HushgateDNS-TCP", .Props = {}});
  pc.AddFirewallRule({.Name = "HushgateDoT", .Props = {}});

  ASSERT_TRUE(PauseDNS(pc.System(), s));
  EXPECT_EQ(pc.StaticDNS(kEth, false), Strings{"192.168.1.2"});
  ASSERT_EQ(pc.FirewallRules().size(), 1u);
  EXPECT_EQ(pc.FirewallRules()[0].Name, "HushgateDoT");
  EXPECT_EQ(pc.Flushes(), 1);

  // A restore that fails is reported, and the rest still happens.
  pc.FailDNSFor("Ethernet");
  auto st = PauseDNS(pc.System(), s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("restore dns: FAILED Ethernet: Access is denied."))
      << st.error().Text();
  EXPECT_EQ(pc.Flushes(), 2);
}

TEST_F(AdaptersTest, SignatureFollowsTheRegistryValues) {
  pc.AddAdapter(physical("Ethernet", kEth));
  const std::string first = dnsSignature(pc.System().Reg);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(dnsSignature(pc.System().Reg), first);
  pc.SetStaticDNS(kEth, true, {"fd00::1"});
  const std::string second = dnsSignature(pc.System().Reg);
  EXPECT_NE(second, first);
  pc.SetDHCPDNS(kEth, {}, "192.168.1.77");
  EXPECT_NE(dnsSignature(pc.System().Reg), second);

  pc.M().FailOn("ListSubkeys", "SYSTEM", base::Error("no access"));
  EXPECT_EQ(dnsSignature(pc.System().Reg), "");
}

}  // namespace
}  // namespace hushgate::winsys
