#include "winsys/firewall.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "winsys/internal/firewall.h"
#include "winsys/internal/run.h"
#include "winsys/internal/upstream.h"
#include "winsys/upstream.h"

namespace hushgate::winsys {
namespace {

// The whole IPv6 space and its top address need 128 bits; g++ and MinGW both have them.
__extension__ typedef unsigned __int128 uint128;

struct span {
  uint128 lo = 0;
  uint128 hi = 0;
};

struct prefix {
  base::IP ip;
  int length = 0;
};

std::optional<prefix> parsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  const auto ip = base::ParseIP(text.substr(0, slash));
  if (!ip) {
    return std::nullopt;
  }
  const int bits = ip->V4 ? 32 : 128;
  if (slash == std::string_view::npos) {
    return prefix{*ip, bits};
  }
  const std::string_view len = text.substr(slash + 1);
  int n = -1;
  const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() || n < 0 || n > bits ||
      (len.size() > 1 && len.front() == '0')) {
    return std::nullopt;
  }
  return prefix{*ip, n};
}

uint128 toNumber(const base::IP& ip) {
  uint128 n = 0;
  const int bytes = ip.V4 ? 4 : 16;
  for (int i = 0; i < bytes; ++i) {
    n = (n << 8) | ip.Bytes[static_cast<std::size_t>(i)];
  }
  return n;
}

std::string formatV4(uint128 n) {
  const auto v = static_cast<std::uint32_t>(n);
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// The shortest text form: groups in lower-case hex without leading zeros, the longest run of
// two or more zero groups (the first of equal ones) as "::".
std::string formatV6(uint128 n) {
  std::array<std::uint16_t, 8> g{};
  for (int i = 7; i >= 0; --i) {
    g[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(n & 0xFFFF);
    n >>= 16;
  }
  int best = -1;
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) {
      ++j;
    }
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) {
      out += ':';
    }
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string formatRange(bool v6, uint128 lo, uint128 hi) {
  const auto text = [v6](uint128 n) { return v6 ? formatV6(n) : formatV4(n); };
  if (lo == hi) {
    return text(lo);
  }
  return fmt::format("{}-{}", text(lo), text(hi));
}

}  // namespace

std::vector<std::string> Complement(bool v6, std::span<const std::string> prefixes) {
  const int bits = v6 ? 128 : 32;
  const uint128 top = v6 ? ~uint128{0} : uint128{0xFFFFFFFFu};
  std::vector<span> spans;
  for (const std::string& text : prefixes) {
    const auto p = parsePrefix(text);
    if (!p || p->ip.V4 == v6) {
      continue;
    }
    const int host = bits - p->length;
    // All-ones below the prefix; a shift by the full width is undefined, so /0 is the top.
    const uint128 hostMask = host == 128 ? ~uint128{0} : (uint128{1} << host) - 1;
    const uint128 lo = toNumber(p->ip) & ~hostMask & top;
    spans.push_back({lo, lo | hostMask});
  }
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.lo < b.lo; });
  std::vector<std::string> out;
  uint128 cur = 0;
  bool pastTop = false;  // cur stands for top + 1, which 128 bits cannot hold
  for (const span& s : spans) {
    if (pastTop) {
      break;
    }
    if (s.lo > cur) {
      out.push_back(formatRange(v6, cur, s.lo - 1));
    }
    if (s.hi == top) {
      pastTop = true;
    } else {
      cur = std::max(cur, s.hi + 1);
    }
  }
  if (!pastTop) {
    out.push_back(formatRange(v6, cur, top));
  }
  return out;
}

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
  std::vector<std::string> all = Complement(false, excluded);
  const std::vector<std::string> v6 = Complement(true, excluded);
  all.insert(all.end(), v6.begin(), v6.end());
  return fmt::format("{}", fmt::join(all, ","));
}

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

// Whether a remote address item ("a", "a-b", "a/len" or "a/mask") covers `ip`.
bool covers(std::string_view item, const base::IP& ip) {
  const auto same = [&](const base::IP& x) { return x.V4 == ip.V4; };
  if (const auto dash = item.find('-'); dash != std::string_view::npos) {
    const auto lo = base::ParseIP(item.substr(0, dash));
    const auto hi = base::ParseIP(item.substr(dash + 1));
    return lo && hi && same(*lo) && same(*hi) && toNumber(*lo) <= toNumber(ip) &&
           toNumber(ip) <= toNumber(*hi);
  }
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    const auto net = base::ParseIP(item.substr(0, slash));
    if (!net || !same(*net)) {
      return false;
    }
    const int bits = ip.V4 ? 32 : 128;
    uint128 mask = 0;
    if (const auto m = base::ParseIP(item.substr(slash + 1)); m && m->V4 == ip.V4) {
      mask = toNumber(*m);
    } else if (const auto p = parsePrefix(item); p) {
      const int host = bits - p->length;
      const uint128 top = ip.V4 ? uint128{0xFFFFFFFFu} : ~uint128{0};
      mask = host == 128 ? 0 : (top & ~((uint128{1} << host) - 1));
    } else {
      return false;
    }
    return (toNumber(*net) & mask) == (toNumber(ip) & mask);
  }
  const auto one = base::ParseIP(item);
  return one && same(*one) && toNumber(*one) == toNumber(ip);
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
                         [&](const base::IP& ip) { return covers(item, ip); });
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
  if (rules && rules->size() == fwRuleNames.size()) {
    s.FirewallHash = hashRules(*rules);
  }
}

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
