#include "winsys/internal/firewall.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "winsys/internal/upstream.h"
#include "winsys/run.h"
#include "winsys/upstream.h"

namespace hushgate::winsys {

std::string nonLocalRanges(const std::vector<std::string>& extras) {
  std::vector<std::string> excluded = {"127.0.0.0/8", "::1/128"};
  excluded.insert(excluded.end(), privateRanges.begin(), privateRanges.end());
  excluded.insert(excluded.end(), UpstreamV4.begin(), UpstreamV4.end());
  excluded.insert(excluded.end(), UpstreamV6.begin(), UpstreamV6.end());
  for (const std::string& e : extras) {
    // Only a single address: a prefix here ("0.0.0.0/0") would open everything.
    if (base::ParseIP(e)) {
      excluded.push_back(e);
    }
  }
  std::vector<std::string> all = base::Complement(false, excluded);
  const std::vector<std::string> v6 = base::Complement(true, excluded);
  all.insert(all.end(), v6.begin(), v6.end());
  return fmt::format("{}", fmt::join(all, ","));
}

// Port 53 is blocked outside the allowed ranges, port 853 (DNS over TLS or QUIC) everywhere, as an
// empty address list makes applyFirewall omit remoteip. Port 443 is blocked only for the dohIPs,
// because it also carries ordinary web traffic; UDP is included for HTTP/3.
std::vector<fwRule> fwRules(const std::vector<std::string>& extras) {
  const std::string ranges = nonLocalRanges(extras);
  const std::string doh = fmt::format("{}", fmt::join(dohIPs, ","));
  return {
      {std::string(fwRuleNames[0]), "UDP", "53", ranges},
      {std::string(fwRuleNames[1]), "TCP", "53", ranges},
      {std::string(fwRuleNames[2]), "TCP", "853", ""},
      {std::string(fwRuleNames[3]), "UDP", "853", ""},
      {std::string(fwRuleNames[4]), "TCP", "443", doh},
      {std::string(fwRuleNames[5]), "UDP", "443", doh},
  };
}

base::Status applyFirewall(os::System& sys, const std::vector<std::string>& extras) {
  if (base::Status removed = removeFirewall(sys); !removed) {
    return removed;  // adding beside rules that stayed would only make doubles
  }
  for (const fwRule& r : fwRules(extras)) {
    std::vector<std::string> args = {"add",         "rule",         "name=" + r.Name,
                                     "dir=out",     "action=block", "protocol=" + r.Proto,
                                     "profile=any", "enable=yes"};
    if (!r.Ports.empty()) {
      args.push_back("remoteport=" + r.Ports);
    }
    if (!r.IPs.empty()) {
      args.push_back("remoteip=" + r.IPs);
    }
    if (Ran ran = netsh(sys.Run, args, ToolLimit); !ran) {
      return base::Fail(base::Wrap(std::move(ran.Status.error()), "firewall rule " + r.Name));
    }
  }
  return {};
}

base::Status removeFirewall(os::System& sys) {
  std::optional<base::Error> failed;  // the last refusal, which says why rules may have stayed
  for (std::string_view name : fwRuleNames) {
    const std::string args[] = {"delete", "rule", "name=" + std::string(name)};
    Ran ran = netsh(sys.Run, args, ToolLimit);
    if (ran) {
      continue;
    }
    failed = std::move(ran.Status.error());
    if (base::Is(*failed, os::ErrTimedOut)) {
      break;  // a hung netsh hangs for the next rule too: the pass's time is better spent on
              // the steps after this one
    }
  }
  const auto left = ourFirewallRules(sys.Reg);
  if (!left || left->empty()) {
    return {};
  }
  std::string names;
  for (const auto& [name, rule] : *left) {
    names += (names.empty() ? "" : ", ") + name;
  }
  const std::string what = "firewall rules still in place: " + names;
  return base::Fail(failed ? base::Wrap(std::move(*failed), what) : base::Errorf("{}", what));
}

// Maps each rule name to its registry text. Values that cannot be read are skipped, and of two
// rules with the same name the later one listed replaces the earlier, so the size counts distinct
// names.
base::Result<std::map<std::string, std::string>> ourFirewallRules(os::Registry& reg) {
  if (base::Status st = reg.OpenKey(firewallRulesKey); !st) {
    return base::Fail(std::move(st.error()));
  }
  auto names = reg.ListValues(firewallRulesKey);
  if (!names) {
    return base::Fail(std::move(names.error()));
  }
  std::map<std::string, std::string> found;
  for (const std::string& value : *names) {
    auto text = reg.GetString(firewallRulesKey, value);
    if (!text || text->find("|Name=Hushgate") == std::string::npos) {
      continue;
    }
    std::string name = ruleField(*text, "Name");
    // The search above accepts any name that begins with Hushgate; this keeps only the exact names
    // of the set.
    if (std::find(fwRuleNames.begin(), fwRuleNames.end(), name) != fwRuleNames.end()) {
      found.insert_or_assign(std::move(name), std::move(*text));
    }
  }
  return found;
}

std::string ruleField(std::string_view rule, std::string_view key) {
  while (!rule.empty()) {
    const auto bar = rule.find('|');
    const std::string_view field = rule.substr(0, bar);
    // The equals sign must follow the key directly, so that "Act" does not match "Action=Block".
    // In "Action=Block|Active=TRUE|" the key "Active" yields TRUE; an absent key yields an empty
    // string.
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == '=') {
      return std::string(field.substr(key.size() + 1));
    }
    if (bar == std::string_view::npos) {
      break;
    }
    rule.remove_prefix(bar + 1);
  }
  return {};
}

bool ruleIsActiveBlock(std::string_view rule) {
  return ruleField(rule, "Active") == "TRUE" && ruleField(rule, "Action") == "Block";
}

std::string hashRules(const std::map<std::string, std::string>& rules) {
  base::SHA256 sha;
  const auto feed = [&sha](std::string_view piece) { sha.Add(piece); };
  for (const auto& [name, text] : rules) {  // a std::map iterates in name order
    feed(name);
    feed(std::string_view("\0", 1));
    feed(text);
    feed("\x01");
  }
  return sha.Hex();
}

bool firewallProfilesOn(os::Registry& reg) {
  for (std::string_view profile : firewallProfiles) {
    const auto on =
        reg.GetDWord(fmt::format("{}\\{}", firewallPolicyKey, profile), "EnableFirewall");
    if (on && *on == 0) {
      return false;
    }
  }
  return true;
}

base::Status turnFirewallOn(os::System& sys) {
  const std::string args[] = {"advfirewall", "set", "allprofiles", "state", "on"};
  return run(sys.Run, NetshExe, args, ToolLimit).Status;
}

std::vector<std::pair<std::string, std::string>> firewallPolicyHoles(os::Registry& reg) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view profile : firewallGPProfiles) {
    const std::string key = fmt::format("{}\\{}", firewallGPKey, profile);
    for (std::string_view value : firewallGPValues) {
      if (const auto v = reg.GetDWord(key, value); v && *v == 0) {
        out.emplace_back(key, value);
      }
    }
  }
  return out;
}

base::Status clearFirewallPolicy(os::Registry& reg,
                                 const std::vector<std::pair<std::string, std::string>>& holes) {
  base::Status first;
  for (const auto& [key, value] : holes) {
    if (base::Status st = reg.DeleteValue(key, value); !st && first) {
      first = std::move(st);
    }
  }
  return first;
}

namespace {

// Every value of the fields `key` of a rule text ("RA4=a|RA4=b|...").
std::vector<std::string> ruleFields(std::string_view rule, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& field : base::Split(rule, '|')) {
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == '=') {
      out.push_back(field.substr(key.size() + 1));
    }
  }
  return out;
}

// A remote port list that includes DNS's port (an empty list is any port).
bool portsInclude53(const std::vector<std::string>& ports) {
  if (ports.empty()) {
    return true;
  }
  for (const std::string& p : ports) {
    const auto dash = p.find('-');
    int lo = -1;
    int hi = -1;
    const std::string_view a = std::string_view(p).substr(0, dash);
    (void)std::from_chars(a.data(), a.data() + a.size(), lo);
    hi = lo;
    if (dash != std::string::npos) {
      const std::string_view b = std::string_view(p).substr(dash + 1);
      (void)std::from_chars(b.data(), b.data() + b.size(), hi);
    }
    if (lo <= 53 && 53 <= hi) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> resolverBlockRules(os::Registry& reg) {
  std::vector<std::string> out;
  auto names = reg.ListValues(firewallRulesKey);
  if (!names) {
    return out;
  }
  std::vector<base::IP> resolvers;
  for (std::string_view a : UpstreamV4) {
    resolvers.push_back(*base::ParseIP(a));
  }
  for (std::string_view a : UpstreamV6) {
    resolvers.push_back(*base::ParseIP(a));
  }
  for (const std::string& value : *names) {
    auto text = reg.GetString(firewallRulesKey, value);
    if (!text || !ruleIsActiveBlock(*text) || ruleField(*text, "Dir") != "Out") {
      continue;
    }
    const std::string name = ruleField(*text, "Name");
    if (std::find(fwRuleNames.begin(), fwRuleNames.end(), name) != fwRuleNames.end()) {
      continue;
    }
    const std::string proto = ruleField(*text, "Protocol");
    if (!proto.empty() && proto != "6" && proto != "17") {
      continue;
    }
    if (!portsInclude53(ruleFields(*text, "RPort"))) {
      continue;
    }
    std::vector<std::string> remote = ruleFields(*text, "RA4");
    const std::vector<std::string> remote6 = ruleFields(*text, "RA6");
    remote.insert(remote.end(), remote6.begin(), remote6.end());
    const bool hits = std::any_of(remote.begin(), remote.end(), [&](const std::string& item) {
      return std::any_of(resolvers.begin(), resolvers.end(),
                         [&](const base::IP& ip) { return base::Covers(item, ip); });
    });
    if (hits) {
      out.push_back(value);
    }
  }
  return out;
}

base::Status disableRule(os::System& sys, std::string_view id) {
  return powershell(sys.Run,
                    fmt::format("Disable-NetFirewallRule -Name {} -ErrorAction Stop", psq(id)),
                    ScriptLimit)
      .Status;
}

void rememberFirewall(os::Registry& reg, state::Settings& s) {
  auto rules = ourFirewallRules(reg);
  // An incomplete set is not recorded, which leaves the earlier hash as it was.
  if (rules && rules->size() == fwRuleNames.size()) {
    s.FirewallHash = hashRules(*rules);
  }
}

// Requires every rule to be present, active and blocking. The hash then catches subtler changes,
// such as a narrowed address list; without settings or a recorded hash that last test is left out.
bool firewallOK(os::Registry& reg, const state::Settings* s) {
  auto rules = ourFirewallRules(reg);
  if (!rules || rules->size() != fwRuleNames.size()) {
    return false;
  }
  for (const auto& [name, text] : *rules) {
    if (!ruleIsActiveBlock(text)) {
      return false;
    }
  }
  if (s == nullptr || s->FirewallHash.empty()) {
    return true;
  }
  return hashRules(*rules) == s->FirewallHash;
}

}  // namespace hushgate::winsys
