// The simulated Windows Firewall: netsh writes rules where the firewall keeps them and refuses
// what netsh refuses.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fakewin/firewall.h"
#include "fakewin/pc.h"
#include "winsys/run.h"

namespace hushgate::fakewin {
namespace {

using Strings = std::vector<std::string>;

winsys::Ran netsh(PC& pc, const Strings& args) {
  return winsys::netsh(pc.System().Run, args, winsys::ToolLimit);
}

TEST(FakeWinFirewall, NetshWritesRulesWhereTheFirewallKeepsThem) {
  PC pc;
  pc.SetElevated(true);
  winsys::Ran r =
      netsh(pc, {"add", "rule", "name=Block DNS", "dir=OUT", "action=block", "protocol=udp",
                 "profile=domain,private", "enable=no", "remoteport=53,5353-5354",
                 "remoteip=1.0.0.0-1.0.0.2,::2,10.0.0.0/8", "description=test"});
  ASSERT_TRUE(r) << r.Status.error().Text();
  EXPECT_EQ(r.Output, "Ok.\r\n\r\n");
  auto store = FirewallStore(pc.M());
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store.begin()->second,
            "v2.31|Action=Block|Active=FALSE|Dir=Out|Protocol=17|Profile=Domain|Profile=Private|"
            "RPort=53|RPort=5353-5354|RA4=1.0.0.0-1.0.0.2|RA4=10.0.0.0/8|RA6=::2|"
            "Name=Block DNS|Desc=test|");
  EXPECT_EQ(pc.M().Value(FirewallRulesKey, store.begin()->first), RegValue(store.begin()->second));

  // netsh takes duplicate names; deletion takes every rule of the name, in any case.
  ASSERT_TRUE(netsh(pc, {"add", "rule", "name=block dns", "dir=in", "action=allow"}));
  ASSERT_TRUE(netsh(pc, {"add", "rule", "name=Other", "dir=in", "action=allow", "profile=any",
                         "remoteip=any", "remoteport=any"}));
  EXPECT_EQ(FirewallStore(pc.M()).size(), 3u);
  EXPECT_EQ(
      pc.FirewallRules().back().Props,
      (std::map<std::string, std::string>{{"Action", "Allow"}, {"Active", "TRUE"}, {"Dir", "In"}}));
  r = netsh(pc, {"delete", "rule", "name=BLOCK DNS"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r.Output, "\r\nDeleted 2 rule(s).\r\nOk.\r\n\r\n");
  r = netsh(pc, {"delete", "rule", "name=Block DNS"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Output, "\r\nNo rules match the specified criteria.\r\n\r\n");
  ASSERT_EQ(pc.FirewallRules().size(), 1u);
  EXPECT_EQ(pc.FirewallRules()[0].Name, "Other");
}

TEST(FakeWinFirewall, NetshRefusesWhatNetshRefuses) {
  constexpr std::string_view kNotValid = "A specified value is not valid.\r\n\r\nUsage: add rule";
  constexpr std::string_view kBadIP = "A specified IP address or address keyword is not valid.";
  constexpr std::string_view kBadPort = "A specified port value is not valid.";
  constexpr std::string_view kBadProtocol = "A specified protocol value is not valid.";
  const Strings rule = {"add", "rule", "name=R", "dir=out", "action=block"};
  const auto with = [&](std::initializer_list<std::string> more) {
    Strings args = rule;
    args.insert(args.end(), more);
    return args;
  };
  struct Case {
    const char* name;
    Strings args;
    std::string_view output;
  };
  const Case cases[] = {
      {"no name", {"add", "rule", "dir=out", "action=block"}, kNotValid},
      {"empty name", {"add", "rule", "name=", "dir=out", "action=block"}, kNotValid},
      {"no direction", {"add", "rule", "name=R", "action=block"}, kNotValid},
      {"no action", {"add", "rule", "name=R", "dir=out"}, kNotValid},
      {"a parameter netsh does not know", with({"colour=red"}), kNotValid},
      {"a parameter twice", with({"enable=yes", "enable=no"}), kNotValid},
      {"not a parameter", with({"remoteport"}), kNotValid},
      {"an action netsh does not know",
       {"add", "rule", "name=R", "dir=out", "action=deny"},
       kNotValid},
      {"a profile netsh does not know", with({"profile=home"}), kNotValid},
      {"enable neither yes nor no", with({"enable=true"}), kNotValid},
      {"address out of range", with({"remoteip=1.2.3.256"}), kBadIP},
      {"reversed range", with({"remoteip=1.0.0.2-1.0.0.0"}), kBadIP},
      {"range across families", with({"remoteip=1.0.0.0-::2"}), kBadIP},
      {"prefix too long", with({"remoteip=::1/129"}), kBadIP},
      {"any in a list", with({"remoteip=any,10.0.0.1"}), kBadIP},
      {"empty item", with({"remoteip=10.0.0.1,"}), kBadIP},
      {"host name", with({"remoteip=dns.example"}), kBadIP},
      {"address with port", with({"remoteip=1.1.1.1:53"}), kBadIP},
      {"empty address list", with({"remoteip="}), kBadIP},
      {"port out of range", with({"protocol=tcp", "remoteport=70000"}), kBadPort},
      {"reversed port range", with({"protocol=tcp", "remoteport=53-50"}), kBadPort},
      {"port not a number", with({"protocol=tcp", "remoteport=dns"}), kBadPort},
      {"protocol netsh does not know", with({"protocol=tcpx"}), kBadProtocol},
      {"protocol number out of range", with({"protocol=256"}), kBadProtocol},
      {"delete without a name",
       {"delete", "rule"},
       "A specified value is not valid.\r\n\r\nUsage: delete rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PC pc;
    pc.SetElevated(true);
    winsys::Ran r = netsh(pc, c.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.Status.error(), winsys::ErrExitStatus));
    EXPECT_TRUE(r.Output.starts_with(c.output)) << r.Output;
    EXPECT_TRUE(FirewallStore(pc.M()).empty());
  }
}

TEST(FakeWinFirewall, NetshChangesRulesOnlyWhenElevated) {
  PC pc;
  constexpr std::string_view kElevation =
      "The requested operation requires elevation (Run as administrator).\r\n\r\n";
  const Strings add = {"add", "rule", "name=R", "dir=out", "action=block"};
  winsys::Ran r = netsh(pc, add);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Output, kElevation);
  EXPECT_TRUE(FirewallStore(pc.M()).empty());
  // Parameters are checked before the elevation.
  r = netsh(pc, {"add", "rule", "dir=out", "action=block"});
  EXPECT_TRUE(r.Output.starts_with("A specified value is not valid.")) << r.Output;

  pc.SetElevated(true);
  ASSERT_TRUE(netsh(pc, add));
  pc.SetElevated(false);
  r = netsh(pc, {"delete", "rule", "name=R"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Output, kElevation);
  EXPECT_EQ(FirewallStore(pc.M()).size(), 1u);
}

TEST(FakeWinFirewall, NetshParametersNotModelledFailTheTest) {
  PC pc;
  EXPECT_NONFATAL_FAILURE(
      (void)netsh(pc, {"add", "rule", "name=R", "dir=out", "action=block", "program=C:\\x.exe"}),
      "unknown invocation");
  EXPECT_NONFATAL_FAILURE((void)netsh(pc, {"delete", "rule", "name=R", "dir=out"}),
                          "unknown invocation");
  EXPECT_NONFATAL_FAILURE((void)netsh(pc, {"show", "rule", "name=R"}), "unknown invocation");
  EXPECT_TRUE(FirewallStore(pc.M()).empty());
}

}  // namespace
}  // namespace hushgate::fakewin

namespace hushgate::fakewin {
namespace {

TEST(FakeWinFirewall, ProfileStateAndDisablingByIDAsWindowsRefusesThem) {
  PC pc;
  const Strings off = {"advfirewall", "set", "allprofiles", "state", "off"};
  // Not elevated: netsh's refusal, nothing changed.
  winsys::Ran r = winsys::run(pc.System().Run, winsys::NetshExe, off, winsys::ToolLimit);
  ASSERT_FALSE(r);
  EXPECT_NE(r.Output.find("requires elevation"), std::string::npos);
  EXPECT_EQ(pc.M().Value(std::string(FirewallPolicyKey) + "\\PublicProfile", "EnableFirewall"),
            RegValue(std::uint32_t{1}));

  pc.SetElevated(true);
  r = winsys::run(pc.System().Run, winsys::NetshExe, off, winsys::ToolLimit);
  ASSERT_TRUE(r) << r.Status.error().Text();
  EXPECT_EQ(r.Output, "Ok.\r\n\r\n");
  for (std::string_view profile : FirewallProfiles) {
    EXPECT_EQ(pc.M().Value(std::string(FirewallPolicyKey) + "\\" + std::string(profile),
                           "EnableFirewall"),
              RegValue(std::uint32_t{0}));
  }

  ASSERT_TRUE(winsys::netsh(pc.System().Run,
                            Strings{"add", "rule", "name=x", "dir=out", "action=block"},
                            winsys::ToolLimit));
  const std::string id = FirewallStore(pc.M()).begin()->first;
  const auto disable = [&](std::string_view which) {
    return winsys::powershell(
        pc.System().Run,
        "Disable-NetFirewallRule -Name " + winsys::psq(which) + " -ErrorAction Stop",
        winsys::ScriptLimit);
  };
  r = disable("{00000000-0000-0000-0000-000000000000}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.Output.find("No MSFT_NetFirewallRule objects found with property 'Name'"),
            std::string::npos);
  EXPECT_NE(r.Output.find("ObjectNotFound"), std::string::npos);
  pc.SetElevated(false);
  r = disable(id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.Output.find("PermissionDenied"), std::string::npos);
  pc.SetElevated(true);
  ASSERT_TRUE(disable(id));
  EXPECT_NE(FirewallStore(pc.M())[id].find("|Active=FALSE|"), std::string::npos);
}

}  // namespace
}  // namespace hushgate::fakewin
