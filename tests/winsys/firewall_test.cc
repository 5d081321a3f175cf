#include "winsys/internal/firewall.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "fakewin/firewall.h"
#include "fakewin/pc.h"
#include "os/errors.h"
#include "winsys/run.h"

namespace hushgate::winsys {
namespace {

using Strings = std::vector<std::string>;

// With no extras: loopback, the private ranges and the built-in resolvers stay reachable.
const Strings kNoExtras = {
    "0.0.0.0-1.0.0.2",
    "1.0.0.4-1.1.1.2",
    "1.1.1.4-9.255.255.255",
    "11.0.0.0-100.63.255.255",
    "100.128.0.0-126.255.255.255",
    "128.0.0.0-172.15.255.255",
    "172.32.0.0-192.167.255.255",
    "192.169.0.0-255.255.255.255",
    "::",
    "::2-2606:4700:4700::1002",
    "2606:4700:4700::1004-2606:4700:4700::1112",
    "2606:4700:4700::1114-fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fe00::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
};

// Gives the comma-separated form that nonLocalRanges returns, so the expected ranges can be edited
// as a list first.
std::string joined(const Strings& s) {
  return fmt::format("{}", fmt::join(s, ","));
}

TEST(NonLocalRanges, ExtrasThatAreAddressesStayReachable) {
  struct Case {
    const char* name;
    Strings extras;
    std::string want;
  };
  Strings withDNS = kNoExtras;
  withDNS[2] = "1.1.1.4-8.8.8.7";
  withDNS.insert(withDNS.begin() + 3, "8.8.8.9-9.255.255.255");
  Strings withV6 = kNoExtras;
  // The same cut for 2001:db8::53, which falls into the tenth range, ::2-2606:4700:4700::1002. The
  // new second half goes right after it to keep the ascending order.
  withV6[9] = "::2-2001:db8::52";
  withV6.insert(withV6.begin() + 10, "2001:db8::54-2606:4700:4700::1002");
  const Case cases[] = {
      {"none", {}, joined(kNoExtras)},
      {"not addresses: host name, with port, a prefix, empty, bracketed",
       {"dns.example", "9.9.9.9:53", "0.0.0.0/0", "::/0", "", "[2001:db8::1]"},
       joined(kNoExtras)},
      {"inside an excluded range already",
       {"192.168.1.1", "1.1.1.3", "fd00::53"},
       joined(kNoExtras)},
      {"an IPv4 server", {"8.8.8.8"}, joined(withDNS)},
      {"an IPv6 server", {"2001:db8::53"}, joined(withV6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nonLocalRanges(c.extras), c.want);
  }
}

TEST(FwRules, SixRulesInOrder) {
  const std::string doh =
      "1.1.1.1,1.0.0.1,1.1.1.2,1.0.0.2,2606:4700:4700::1111,2606:4700:4700::1001,8.8.8.8,8.8.4.4,"
      "2001:4860:4860::8888,2001:4860:4860::8844,9.9.9.9,149.112.112.112,2620:fe::fe,2620:fe::9,"
      "208.67.222.222,208.67.220.220,94.140.14.14,94.140.15.15";
  const std::string ranges = nonLocalRanges({"8.8.8.8"});
  // An empty remote address, as in the two DoT rules, means that port 853 is blocked towards any
  // address.
  const std::vector<fwRule> want = {
      {"HushgateDNS-UDP", "UDP", "53", ranges}, {"HushgateDNS-TCP", "TCP", "53", ranges},
      {"HushgateDoT-TCP", "TCP", "853", ""},    {"HushgateDoT-UDP", "UDP", "853", ""},
      {"HushgateDoH-TCP", "TCP", "443", doh},   {"HushgateDoH-UDP", "UDP", "443", doh},
  };
  EXPECT_EQ(fwRules({"8.8.8.8"}), want);
}

TEST(RuleField, FirstFieldWithTheKey) {
  const std::string rule = "v2.31|Action=Block|Active=TRUE|RA4=1.2.3.4|RA4=5.6.7.8|Name=x=y|Nam|";
  struct Case {
    std::string_view key, want;
  };
  // The key has to match a whole field name: "Act" finds neither Action nor Active. The value
  // starts after the first equals sign, so Name gives "x=y", and a field without one, such as
  // "Nam", gives an empty string.
  constexpr Case cases[] = {
      {"Action", "Block"}, {"RA4", "1.2.3.4"}, {"Name", "x=y"}, {"Nam", ""},
      {"Act", ""},         {"Profile", ""},    {"v2.31", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ruleField(rule, c.key), c.want);
  }
  EXPECT_TRUE(ruleIsActiveBlock(rule));
  EXPECT_FALSE(ruleIsActiveBlock("v2.31|Action=Block|Active=FALSE|"));
  EXPECT_FALSE(ruleIsActiveBlock("v2.31|Action=Allow|Active=TRUE|"));
  // The comparison is case-sensitive, and a rule without an Active field, as in the next check,
  // doesn't count as active.
  EXPECT_FALSE(ruleIsActiveBlock("v2.31|Action=block|Active=true|"));
  EXPECT_FALSE(ruleIsActiveBlock("v2.31|Action=Block|"));
}

TEST(HashRules, ChangesWhenAnyFieldOfAnyRuleChanges) {
  // Pins the exact encoding, because a hash kept in the settings would stop matching if it
  // changed.
  EXPECT_EQ(hashRules({{"a", "b"}}),
            "ddebd0c701d7b561fc8146c7876e7204683b9014acac9938083915fd66a42d4b");
  // Where one name ends and its text begins is part of what is hashed.
  EXPECT_NE(hashRules({{"a", "bc"}}), hashRules({{"ab", "c"}}));

  fakewin::PC pc;
  pc.SetElevated(true);
  ASSERT_TRUE(applyFirewall(pc.System(), {}));
  auto rules = ourFirewallRules(pc.System().Reg);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 6u);
  const std::string base = hashRules(*rules);
  int changes = 0;
  for (const auto& [name, text] : *rules) {
    const Strings fields = base::Split(text, '|');
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Rule texts end with a bar, so the split yields an empty last field, on which back() must
      // not be called.
      if (fields[i].empty()) {
        continue;
      }
      Strings edited = fields;
      // Changes just the last character: a '1' becomes '2' and anything else becomes '1', so the
      // field is sure to differ.
      edited[i].back() = edited[i].back() == '1' ? '2' : '1';
      auto changed = *rules;
      changed[name] = fmt::format("{}", fmt::join(edited, "|"));
      SCOPED_TRACE(name + " field " + fields[i]);
      EXPECT_NE(hashRules(changed), base);
      ++changes;
    }
  }
  // Guards against a loop that checked too little: with six rules, more than five fields per rule
  // on average must have been edited.
  EXPECT_GT(changes, 6 * 5);
}

// The six rules written by applyFirewall on the simulated Windows, from the service (local
// system: elevated).
class FirewallTest : public ::testing::Test {
 protected:
  FirewallTest() { pc.SetElevated(true); }
  os::Registry& reg() { return pc.System().Reg; }
  // Finds the registry value name under which a rule is stored, since the store is not keyed by
  // rule name. A missing rule is reported here and gives an empty name, as a fatal assertion can't
  // be used in a function that returns a value.
  std::string valueOf(std::string_view rule) {
    auto v = fakewin::FirewallValueOf(pc.M(), rule);
    EXPECT_TRUE(v) << rule;
    return v.value_or("");
  }
  std::string textOf(std::string_view rule) {
    return fakewin::FirewallStore(pc.M())[valueOf(rule)];
  }
  // Overwrites the stored text directly, bypassing netsh, the way another program could edit a
  // rule.
  void setText(std::string_view rule, const std::string& text) {
    ASSERT_TRUE(reg().SetString(fakewin::FirewallRulesKey, valueOf(rule), text));
  }

  fakewin::PC pc;
  state::Settings s;
};

TEST_F(FirewallTest, ApplyWritesTheSixRulesAsNetshStoresThem) {
  pc.AddFirewallRule({.Name = "Other app", .Props = {{"Action", "Allow"}}});
  const base::Status st = applyFirewall(pc.System(), {"8.8.8.8"});
  ASSERT_TRUE(st) << st.error().Text();

  const auto netsh = pc.CommandsOf("netsh");
  // Six deletions followed by six additions. Deleting by name first is what keeps a second run
  // from leaving duplicates.
  ASSERT_EQ(netsh.size(), 12u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(netsh[i], (Strings{"advfirewall", "firewall", "delete", "rule",
                                 "name=" + std::string(fwRuleNames[i])}));
  }
  // Index 8 is the third addition, after six deletions and the two DNS rules. It has no remoteip
  // argument because the DoT rules have no remote addresses.
  EXPECT_EQ(netsh[8], (Strings{"advfirewall", "firewall", "add", "rule", "name=HushgateDoT-TCP",
                               "dir=out", "action=block", "protocol=TCP", "profile=any",
                               "enable=yes", "remoteport=853"}));
  EXPECT_EQ(netsh[6].back(), "remoteip=" + nonLocalRanges({"8.8.8.8"}));

  auto rules = ourFirewallRules(reg());
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->size(), 6u);
  // The store's form differs from the netsh arguments: UDP becomes protocol number 17, and the
  // joined ranges are spread over repeated RA4 and RA6 fields, one range in each.
  const std::string udp = (*rules)["HushgateDNS-UDP"];
  EXPECT_TRUE(
      udp.starts_with("v2.31|Action=Block|Active=TRUE|Dir=Out|Protocol=17|RPort=53|"
                      "RA4=0.0.0.0-1.0.0.2|"))
      << udp;
  EXPECT_TRUE(
      udp.ends_with("|RA6=fe00::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff|"
                    "Name=HushgateDNS-UDP|"))
      << udp;
  EXPECT_EQ(ruleField((*rules)["HushgateDoH-TCP"], "RA6"), "2606:4700:4700::1111");
  EXPECT_EQ(ruleField((*rules)["HushgateDoT-UDP"], "RA4"), "");
  EXPECT_TRUE(firewallOK(reg(), nullptr));

  // Applying again replaces the rules instead of adding a second set.
  ASSERT_TRUE(applyFirewall(pc.System(), {}));
  // Our six rules plus "Other app", which applyFirewall must leave alone.
  EXPECT_EQ(fakewin::FirewallStore(pc.M()).size(), 7u);
  EXPECT_EQ(ruleField(textOf("HushgateDNS-TCP"), "RA4"), "0.0.0.0-1.0.0.2");
  EXPECT_EQ(textOf("HushgateDNS-TCP").find("8.8.8.9"), std::string::npos);
}

TEST_F(FirewallTest, RemoveDeletesOnlyTheSixAndIgnoresMissingOnes) {
  ASSERT_TRUE(applyFirewall(pc.System(), {}));
  pc.AddFirewallRule({.Name = "HushgateDoT", .Props = {}});
  ASSERT_TRUE(reg().DeleteValue(fakewin::FirewallRulesKey, valueOf("HushgateDoH-UDP")));

  EXPECT_TRUE(removeFirewall(pc.System()));
  const auto left = pc.FirewallRules();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, "HushgateDoT");
  EXPECT_TRUE(removeFirewall(pc.System()));  // nothing left to delete: no error to anyone
}

TEST_F(FirewallTest, ApplyStopsAtTheFirstRuleNetshRefuses) {
  std::vector<Strings> adds;
  pc.SetTool("netsh", [&](std::span<const std::string> args) {
    // netsh exits with 1 when there is nothing to delete. That is normal on a first run, so
    // applyFirewall has to carry on to the additions.
    if (args[2] == "delete") {
      return os::Exit{1, "\r\nNo rules match the specified criteria.\r\n\r\n"};
    }
    adds.emplace_back(args.begin(), args.end());
    if (args[4] == "name=HushgateDoT-TCP") {
      return os::Exit{1, "A specified port value is not valid.\r\n\r\n"};
    }
    return os::Exit{0, "Ok.\r\n\r\n"};
  });
  const base::Status st = applyFirewall(pc.System(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrExitStatus));
  EXPECT_TRUE(st.error().Text().starts_with("firewall rule HushgateDoT-TCP: netsh.exe "))
      << st.error().Text();
  // The two DNS rules and the refused one; the remaining three are never tried.
  EXPECT_EQ(adds.size(), 3u);
}

TEST_F(FirewallTest, ApplyFailsWhenNetshHangs) {
  pc.Hang("netsh");
  const base::Status st = applyFirewall(pc.System(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), os::ErrTimedOut));
  // One deletion (the rest would hang as well), then the first addition.
  EXPECT_EQ(pc.TimedOut(), 2);
}

TEST_F(FirewallTest, RememberedRulesAreCheckedForTampering) {
  ASSERT_TRUE(applyFirewall(pc.System(), {}));
  rememberFirewall(reg(), s);
  ASSERT_EQ(s.FirewallHash.size(), 64u);
  ASSERT_TRUE(firewallOK(reg(), &s));
  // A copy of the good store, from which the loop below starts each row afresh.
  const auto pristine = fakewin::FirewallStore(pc.M());

  // Edits the first match in a rule's stored text. The match must exist, or the row would tamper
  // with nothing and prove nothing.
  const auto replaceIn = [this](std::string_view rule, std::string_view from, std::string_view to) {
    std::string text = textOf(rule);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    setText(rule, text);
  };
  struct Case {
    const char* name;
    std::function<void()> tamper;
    // With a remembered hash, any edit to one of our rules counts. Without one, firewallOK only
    // notices a rule that is missing, not active or not blocking, so a changed port such as 854
    // passes.
    bool okWithSettings, okWithout;
  };
  const Case cases[] = {
      {"switched to allow", [&] { replaceIn("HushgateDoH-TCP", "Action=Block", "Action=Allow"); },
       false, false},
      {"disabled", [&] { replaceIn("HushgateDNS-UDP", "Active=TRUE", "Active=FALSE"); }, false,
       false},
      {"remote address edited",
       [&] { replaceIn("HushgateDNS-TCP", "RA4=0.0.0.0-1.0.0.2", "RA4=0.0.0.0-0.0.0.1"); }, false,
       true},
      {"port edited", [&] { replaceIn("HushgateDoT-UDP", "RPort=853", "RPort=854"); }, false, true},
      {"profile limited", [&] { replaceIn("HushgateDoT-TCP", "|Name=", "|Profile=Domain|Name="); },
       false, true},
      {"program added", [&] { replaceIn("HushgateDoH-UDP", "|Name=", "|App=C:\\x.exe|Name="); },
       false, true},
      {"rule deleted",
       [&] {
         ASSERT_TRUE(reg().DeleteValue(fakewin::FirewallRulesKey, valueOf("HushgateDNS-UDP")));
       },
       false, false},
      {"edited copy added after the original",
       [&] {
         ASSERT_TRUE(reg().SetString(fakewin::FirewallRulesKey, "{ZZZ}",
                                     "v2.31|Action=Block|Active=TRUE|Dir=Out|Protocol=6|"
                                     "RPort=853|RA4=192.0.2.1|Name=HushgateDoT-TCP|"));
       },
       false, true},
      {"seventh rule named like ours is ignored",
       [&] {
         // The name shares the HushgateDNS beginning but is not one of the six, so it affects
         // neither the check nor the hash.
         pc.AddFirewallRule({.Name = "HushgateDNS-Other", .Props = {{"Action", "Allow"}}});
       },
       true, true},
      {"identical copy counts once",
       [&] {
         ASSERT_TRUE(
             reg().SetString(fakewin::FirewallRulesKey, "{ZZZ}", textOf("HushgateDoH-UDP")));
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = reg().ListValues(fakewin::FirewallRulesKey);
    ASSERT_TRUE(names);
    // Emptying the store before refilling it also removes values a previous row added, such as
    // {ZZZ}, which writing the good values back would leave in place.
    for (const std::string& name : *names) {
      ASSERT_TRUE(reg().DeleteValue(fakewin::FirewallRulesKey, name));
    }
    for (const auto& [name, text] : pristine) {
      ASSERT_TRUE(reg().SetString(fakewin::FirewallRulesKey, name, text));
    }
    // Shows that the row starts from a good state, so a later false comes from its own change.
    ASSERT_TRUE(firewallOK(reg(), &s));
    c.tamper();
    EXPECT_EQ(firewallOK(reg(), &s), c.okWithSettings);
    EXPECT_EQ(firewallOK(reg(), nullptr), c.okWithout);
    // Settings in which no hash was ever remembered must act like no settings at all.
    state::Settings unset;
    EXPECT_EQ(firewallOK(reg(), &unset), c.okWithout);
  }

  // The next rebuild puts everything right again.
  ASSERT_TRUE(applyFirewall(pc.System(), {}));
  rememberFirewall(reg(), s);
  EXPECT_TRUE(firewallOK(reg(), &s));
}

TEST_F(FirewallTest, AnUnreadableStoreIsNotInPlaceAndNotRemembered) {
  ASSERT_TRUE(applyFirewall(pc.System(), {}));
  // A marker that no real hash can equal, so an overwrite would show.
  s.FirewallHash = "kept";
  pc.M().FailOn("OpenKey", std::string(firewallRulesKey),
                base::WrapAs(base::Error(os::ErrAccessDenied), "open: Access is denied."));
  auto rules = ourFirewallRules(reg());
  ASSERT_FALSE(rules);
  EXPECT_TRUE(base::Is(rules.error(), os::ErrAccessDenied));
  // Rules that can't be read count as not in place, so a read error never passes for working
  // protection.
  EXPECT_FALSE(firewallOK(reg(), nullptr));
  rememberFirewall(reg(), s);
  EXPECT_EQ(s.FirewallHash, "kept");

  pc.M().ClearFailures();
  // Here the key opens but listing its values fails, which is a separate path to the same answer.
  pc.M().FailOn("ListValues", std::string(firewallRulesKey),
                base::WrapAs(base::Error(os::ErrSystem), "list: failed"));
  EXPECT_FALSE(firewallOK(reg(), nullptr));
  pc.M().ClearFailures();

  // Fewer than six: not remembered either.
  ASSERT_TRUE(reg().DeleteValue(fakewin::FirewallRulesKey, valueOf("HushgateDoT-UDP")));
  rememberFirewall(reg(), s);
  EXPECT_EQ(s.FirewallHash, "kept");
}

}  // namespace
}  // namespace hushgate::winsys

namespace hushgate::winsys {
namespace {

TEST(ResolverBlockRules, OnlyActiveOutboundDNSBlocksThatNameABuiltInResolver) {
  struct Case {
    const char* name;
    std::string fields;  // between the version and the name
    bool found;
  };
  const Case cases[] = {
      {"one resolver", "Action=Block|Active=TRUE|Dir=Out|RA4=1.1.1.3|", true},
      {"an IPv6 one", "Action=Block|Active=TRUE|Dir=Out|RA6=2606:4700:4700::1003|", true},
      {"a range over it", "Action=Block|Active=TRUE|Dir=Out|RA4=1.0.0.0-1.255.255.255|", true},
      {"a subnet by mask", "Action=Block|Active=TRUE|Dir=Out|RA4=1.0.0.0/255.255.255.0|", true},
      {"a subnet by length", "Action=Block|Active=TRUE|Dir=Out|RA6=2606:4700::/32|", true},
      {"UDP 53", "Action=Block|Active=TRUE|Dir=Out|Protocol=17|RPort=53|RA4=1.0.0.3|", true},
      {"a port range with 53",
       "Action=Block|Active=TRUE|Dir=Out|Protocol=6|RPort=1-100|RA4=1.0.0.3|", true},
      {"HTTPS only", "Action=Block|Active=TRUE|Dir=Out|Protocol=6|RPort=443|RA4=1.1.1.3|", false},
      {"ICMP", "Action=Block|Active=TRUE|Dir=Out|Protocol=1|RA4=1.1.1.3|", false},
      {"disabled", "Action=Block|Active=FALSE|Dir=Out|RA4=1.1.1.3|", false},
      {"an allow rule", "Action=Allow|Active=TRUE|Dir=Out|RA4=1.1.1.3|", false},
      {"inbound", "Action=Block|Active=TRUE|Dir=In|RA4=1.1.1.3|", false},
      {"another address", "Action=Block|Active=TRUE|Dir=Out|RA4=8.8.8.8|RA4=1.1.1.4|", false},
      {"any address", "Action=Block|Active=TRUE|Dir=Out|RPort=53|", false},
      {"a keyword", "Action=Block|Active=TRUE|Dir=Out|RA4=DNS|", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakewin::PC pc;
    ASSERT_TRUE(pc.System().Reg.SetString(fakewin::FirewallRulesKey, "{1}",
                                          "v2.31|" + c.fields + "Name=mine|"));
    EXPECT_EQ(resolverBlockRules(pc.System().Reg).size(), c.found ? 1u : 0u);
  }
  // Our own rules never count, whatever they name.
  fakewin::PC pc;
  pc.SetElevated(true);
  ASSERT_TRUE(applyFirewall(pc.System(), {}));
  EXPECT_EQ(resolverBlockRules(pc.System().Reg), Strings{});
}

}  // namespace
}  // namespace hushgate::winsys
