#include "fakewin/firewall.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/strings.h"
#include "fakewin/internal.h"
#include "fakewin/pc.h"
#include "fakewin/ps.h"

namespace hushgate::fakewin {
namespace {

// The policy version the firewall of current Windows 10 and 11 writes its rules with.
constexpr std::string_view kVersion = "v2.31";

constexpr std::string_view kUsage =
    "Usage: add rule name=<string>\r\n"
    "      dir=in|out\r\n"
    "      action=allow|block|bypass\r\n"
    "      [program=<program path>]\r\n"
    "      [service=<service short name>|any]\r\n"
    "      [description=<string>]\r\n"
    "      [enable=yes|no (default=yes)]\r\n"
    "      [profile=public|private|domain|any[,...]]\r\n"
    "      [localip=any|<IPv4 address>|<IPv6 address>|<subnet>|<range>|<list>]\r\n"
    "      [remoteip=any|localsubnet|dns|dhcp|wins|defaultgateway|\r\n"
    "         <IPv4 address>|<IPv6 address>|<subnet>|<range>|<list>]\r\n"
    "      [localport=0-65535|<port range>[,...]|RPC|RPC-EPMap|IPHTTPS|any (default=any)]\r\n"
    "      [remoteport=0-65535|<port range>[,...]|any (default=any)]\r\n"
    "      [protocol=0-255|icmpv4|icmpv6|icmpv4:type,code|icmpv6:type,code|\r\n"
    "         tcp|udp|any (default=any)]\r\n";

constexpr std::string_view kDeleteUsage =
    "Usage: delete rule name=<string>\r\n"
    "      [dir=in|out]\r\n"
    "      [profile=public|private|domain|any[,...]]\r\n"
    "      [program=<program path>]\r\n"
    "      [service=<service short name>|any]\r\n"
    "      [localip=any|<IPv4 address>|<IPv6 address>|<subnet>|<range>|<list>]\r\n"
    "      [remoteip=any|localsubnet|dns|dhcp|wins|defaultgateway|\r\n"
    "         <IPv4 address>|<IPv6 address>|<subnet>|<range>|<list>]\r\n"
    "      [localport=0-65535|<port range>[,...]|RPC|RPC-EPMap|any]\r\n"
    "      [remoteport=0-65535|<port range>[,...]|any]\r\n"
    "      [protocol=0-255|icmpv4|icmpv6|icmpv4:type,code|icmpv6:type,code|\r\n"
    "         tcp|udp|any]\r\n";

// netsh's answer to a missing or malformed parameter: the text, then the command's usage.
os::Exit notValid(std::string_view verb) {
  return {1, fmt::format("A specified value is not valid.\r\n\r\n{}\r\n",
                         verb == "delete" ? kDeleteUsage : kUsage)};
}
os::Exit badAddress() {
  return {1, "A specified IP address or address keyword is not valid.\r\n\r\n"};
}
os::Exit badPort() {
  return {1, "A specified port value is not valid.\r\n\r\n"};
}
// netsh checks its parameters first; changing the policy then needs an elevated token.
os::Exit needsElevation() {
  return {1, "The requested operation requires elevation (Run as administrator).\r\n\r\n"};
}
os::Exit badProtocol() {
  return {1, "A specified protocol value is not valid.\r\n\r\n"};
}

// Parameters netsh takes for "add rule" and "delete rule"; only some are modelled.
constexpr std::array<std::string_view, 18> kNetshTags = {
    "name",     "dir",           "action",         "program",   "service",   "description",
    "enable",   "profile",       "localip",        "remoteip",  "localport", "remoteport",
    "protocol", "interfacetype", "rmtcomputergrp", "rmtusrgrp", "edge",      "security"};
constexpr std::array<std::string_view, 9> kAddModelled = {"name",        "dir",        "action",
                                                          "description", "enable",     "profile",
                                                          "remoteip",    "remoteport", "protocol"};

bool isNetshTag(std::string_view tag) {
  return std::find(kNetshTags.begin(), kNetshTags.end(), tag) != kNetshTags.end();
}

// An address as netsh reads one: 4 or 16 bytes, or nothing.
std::optional<std::vector<unsigned char>> parseAddress(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) {
    return std::vector<unsigned char>(buf.begin(), buf.begin() + 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) {
    return std::vector<unsigned char>(buf.begin(), buf.end());
  }
  return std::nullopt;
}

bool parseNumber(std::string_view s, int max, int& out) {
  if (s.empty() || s.size() > 5) {
    return false;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0 && out <= max;
}

// The registry fields ("RA4=..." / "RA6=...") of a remoteip value, or nothing when netsh
// refuses it. "any" stands only alone; keywords stand for both families.
std::optional<std::vector<std::string>> remoteAddressFields(std::string_view value) {
  std::vector<std::string> fields;
  const std::vector<std::string> items = base::Split(value, ',');
  if (items.size() == 1 && base::ToLowerASCII(items[0]) == "any") {
    return fields;
  }
  constexpr std::pair<std::string_view, std::string_view> keywords[] = {
      {"localsubnet", "LocalSubnet"},
      {"dns", "DNS"},
      {"dhcp", "DHCP"},
      {"wins", "WINS"},
      {"defaultgateway", "DefaultGateway"}};
  for (const std::string& item : items) {
    const std::string lower = base::ToLowerASCII(item);
    const auto kw = std::find_if(std::begin(keywords), std::end(keywords),
                                 [&](const auto& k) { return k.first == lower; });
    if (kw != std::end(keywords)) {
      fields.push_back(fmt::format("RA4={}", kw->second));
      fields.push_back(fmt::format("RA6={}", kw->second));
      continue;
    }
    std::optional<std::vector<unsigned char>> first;
    if (const auto dash = item.find('-'); dash != std::string::npos) {
      first = parseAddress(item.substr(0, dash));
      const auto last = parseAddress(item.substr(dash + 1));
      if (!first || !last || first->size() != last->size() || *last < *first) {
        return std::nullopt;
      }
    } else if (const auto slash = item.find('/'); slash != std::string::npos) {
      first = parseAddress(item.substr(0, slash));
      int len = 0;
      if (!first || !parseNumber(std::string_view(item).substr(slash + 1),
                                 first->size() == 4 ? 32 : 128, len)) {
        return std::nullopt;
      }
    } else {
      first = parseAddress(item);
      if (!first) {
        return std::nullopt;
      }
    }
    fields.push_back(fmt::format("{}={}", first->size() == 4 ? "RA4" : "RA6", item));
  }
  // The firewall keeps IPv4 addresses apart from IPv6 ones and writes them first.
  std::stable_partition(fields.begin(), fields.end(),
                        [](const std::string& f) { return f.starts_with("RA4="); });
  return fields;
}

// The "RPort=..." fields of a remoteport value, or nothing when netsh refuses it.
std::optional<std::vector<std::string>> remotePortFields(std::string_view value) {
  std::vector<std::string> fields;
  if (base::ToLowerASCII(value) == "any") {
    return fields;
  }
  for (const std::string& item : base::Split(value, ',')) {
    int lo = 0;
    int hi = 0;
    const auto dash = item.find('-');
    const std::string_view view(item);
    if (dash == std::string::npos ? !parseNumber(view, 65535, lo)
                                  : !parseNumber(view.substr(0, dash), 65535, lo) ||
                                        !parseNumber(view.substr(dash + 1), 65535, hi) || hi < lo) {
      return std::nullopt;
    }
    fields.push_back("RPort=" + item);
  }
  return fields;
}

// The value name a new rule gets: GUID-like and rising, so that listing order is creation
// order.
std::string nextValueName(const RegKey& rules) {
  unsigned long long n = 0;
  for (const auto& [name, value] : rules.Values) {
    unsigned long long seq = 0;
    if (name.size() == 38 && name.starts_with("{5A1E0000-0000-4000-8000-")) {
      const std::string_view hex = std::string_view(name).substr(25, 12);
      (void)std::from_chars(hex.data(), hex.data() + hex.size(), seq, 16);
    }
    n = std::max(n, seq);
  }
  return fmt::format("{{5A1E0000-0000-4000-8000-{:012X}}}", n + 1);
}

RegKey& keyAt(RegKey& hklm, std::string_view path) {
  RegKey* k = &hklm;
  for (const std::string& part : keyParts(path)) {
    k = &k->Subkeys[part];
  }
  return *k;
}

RegKey& rulesKey(RegKey& hklm) {
  RegKey* k = &hklm;
  for (const std::string& part : keyParts(FirewallRulesKey)) {
    k = &k->Subkeys[part];
  }
  return *k;
}

std::string fieldOf(std::string_view text, std::string_view key) {
  for (const std::string& f : base::Split(text, '|')) {
    if (f.size() > key.size() && f.starts_with(key) && f[key.size()] == '=') {
      return f.substr(key.size() + 1);
    }
  }
  return {};
}

void store(Machine& m, const std::string& text) {
  m.WithRegistry([&](RegKey& hklm) {
    RegKey& k = rulesKey(hklm);
    k.Values.insert_or_assign(nextValueName(k), text);
    return 0;
  });
}

os::Exit addRule(Machine& m, bool elevated, const std::map<std::string, std::string>& tags) {
  for (const auto& [tag, value] : tags) {
    if (std::find(kAddModelled.begin(), kAddModelled.end(), tag) == kAddModelled.end()) {
      return Unknown(fmt::format("netsh add rule parameter {} (not modelled)", tag));
    }
  }
  const auto tag = [&](std::string_view t) -> std::optional<std::string> {
    const auto it = tags.find(std::string(t));
    return it == tags.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto name = tag("name");
  const auto dir = tag("dir");
  const auto action = tag("action");
  if (!name || name->empty() || !dir || !action) {
    return notValid("add");
  }
  std::string text = std::string(kVersion) + "|";
  const std::string a = base::ToLowerASCII(*action);
  if (a != "allow" && a != "block" && a != "bypass") {
    return notValid("add");
  }
  text += fmt::format("Action={}|", a == "allow" ? "Allow" : a == "block" ? "Block" : "Bypass");
  const std::string enable = base::ToLowerASCII(tag("enable").value_or("yes"));
  if (enable != "yes" && enable != "no") {
    return notValid("add");
  }
  text += fmt::format("Active={}|", enable == "yes" ? "TRUE" : "FALSE");
  const std::string d = base::ToLowerASCII(*dir);
  if (d != "in" && d != "out") {
    return notValid("add");
  }
  text += fmt::format("Dir={}|", d == "in" ? "In" : "Out");
  const std::string proto = base::ToLowerASCII(tag("protocol").value_or("any"));
  int protoNumber = 0;
  if (proto == "tcp") {
    text += "Protocol=6|";
  } else if (proto == "udp") {
    text += "Protocol=17|";
  } else if (proto == "icmpv4") {
    text += "Protocol=1|";
  } else if (proto == "icmpv6") {
    text += "Protocol=58|";
  } else if (proto != "any") {
    if (!parseNumber(proto, 255, protoNumber)) {
      return badProtocol();
    }
    text += fmt::format("Protocol={}|", protoNumber);
  }
  if (const auto profile = tag("profile")) {
    std::string fields;
    bool any = false;
    for (const std::string& p : base::Split(base::ToLowerASCII(*profile), ',')) {
      if (p == "any") {
        any = true;
      } else if (p == "domain" || p == "private" || p == "public") {
        fields += fmt::format("Profile={}{}|", static_cast<char>(p[0] - 'a' + 'A'), p.substr(1));
      } else {
        return notValid("add");
      }
    }
    if (!any) {
      text += fields;
    }
  }
  if (const auto ports = tag("remoteport")) {
    const auto fields = remotePortFields(*ports);
    if (!fields) {
      return badPort();
    }
    for (const std::string& f : *fields) {
      text += f + "|";
    }
  }
  if (const auto ips = tag("remoteip")) {
    const auto fields = remoteAddressFields(*ips);
    if (!fields) {
      return badAddress();
    }
    for (const std::string& f : *fields) {
      text += f + "|";
    }
  }
  text += fmt::format("Name={}|", *name);
  if (const auto desc = tag("description")) {
    text += fmt::format("Desc={}|", *desc);
  }
  if (!elevated) {
    return needsElevation();
  }
  store(m, text);
  return {0, "Ok.\r\n\r\n"};
}

os::Exit deleteRule(Machine& m, bool elevated, const std::map<std::string, std::string>& tags) {
  for (const auto& [tag, value] : tags) {
    if (tag != "name") {
      return Unknown(fmt::format("netsh delete rule parameter {} (not modelled)", tag));
    }
  }
  const auto it = tags.find("name");
  if (it == tags.end() || it->second.empty()) {
    return notValid("delete");
  }
  if (!elevated) {
    return needsElevation();
  }
  const std::string want = base::ToLowerASCII(it->second);
  const std::size_t n = m.WithRegistry([&](RegKey& hklm) {
    return std::erase_if(rulesKey(hklm).Values, [&](const auto& entry) {
      const auto* text = std::get_if<std::string>(&entry.second);
      return text != nullptr && base::ToLowerASCII(fieldOf(*text, "Name")) == want;
    });
  });
  if (n == 0) {
    return {1, "\r\nNo rules match the specified criteria.\r\n\r\n"};
  }
  return {0, fmt::format("\r\nDeleted {} rule(s).\r\nOk.\r\n\r\n", n)};
}

}  // namespace

void InstallFirewall(PC& pc) {
  Machine& m = pc.M();
  m.WithRegistry([](RegKey& hklm) {
    RegKey& policy = keyAt(hklm, FirewallPolicyKey);
    for (std::string_view profile : FirewallProfiles) {
      policy.Subkeys[std::string(profile)].Values["EnableFirewall"] = std::uint32_t{1};
    }
    return &rulesKey(hklm);
  });
  // Disable-NetFirewallRule by rule ID: the rule's Active field goes FALSE.
  pc.AddScriptForm([&m, &pc](std::string_view script) -> std::optional<os::Exit> {
    constexpr std::string_view head = "Disable-NetFirewallRule -Name ";
    if (!script.starts_with(head)) {
      return std::nullopt;
    }
    ScriptCursor c(script.substr(head.size()));
    const auto id = c.Str();
    if (!id || !c.Lit(" -ErrorAction Stop") || !c.AtEnd()) {
      return std::nullopt;
    }
    if (!pc.System().Proc.Elevated()) {
      return os::Exit{
          1,
          "Disable-NetFirewallRule : Access is denied.\r\n    + CategoryInfo          : "
          "PermissionDenied: (MSFT_NetFirewallRule:root/standardcimv2/"
          "MSFT_NetFirewallRule) [Disable-NetFirewallRule], CimException\r\n"};
    }
    const bool found = m.WithRegistry([&](RegKey& hklm) {
      RegKey& rules = rulesKey(hklm);
      const auto it = rules.Values.find(*id);
      auto* text = it != rules.Values.end() ? std::get_if<std::string>(&it->second) : nullptr;
      if (text == nullptr) {
        return false;
      }
      if (const auto at = text->find("|Active=TRUE|"); at != std::string::npos) {
        text->replace(at, 13, "|Active=FALSE|");
      }
      return true;
    });
    if (!found) {
      return os::Exit{
          1, fmt::format("Disable-NetFirewallRule : No MSFT_NetFirewallRule objects found with "
                         "property 'Name' equal to '{}'.  Verify the value of the property and "
                         "retry.\r\n    + CategoryInfo          : ObjectNotFound: ({}:String) "
                         "[Disable-NetFirewallRule], CimJobException\r\n",
                         *id, *id)};
    }
    return os::Exit{0, ""};
  });
  pc.SetTool("netsh", [&m, &pc](std::span<const std::string> args) {
    const auto lower = [&](std::size_t i) {
      return i < args.size() ? base::ToLowerASCII(args[i]) : std::string();
    };
    // "advfirewall set allprofiles|domainprofile|privateprofile|publicprofile state on|off".
    if (lower(0) == "advfirewall" && lower(1) == "set" && args.size() == 5 && lower(3) == "state") {
      const std::string which = lower(2);
      const std::map<std::string, std::vector<std::string_view>> profiles = {
          {"allprofiles", {"DomainProfile", "StandardProfile", "PublicProfile"}},
          {"domainprofile", {"DomainProfile"}},
          {"privateprofile", {"StandardProfile"}},
          {"publicprofile", {"PublicProfile"}}};
      const auto p = profiles.find(which);
      if (p == profiles.end() || (lower(4) != "on" && lower(4) != "off")) {
        return Unknown(fmt::format("netsh {}", fmt::join(args, " ")));
      }
      if (!pc.System().Proc.Elevated()) {
        return needsElevation();
      }
      const std::uint32_t on = lower(4) == "on" ? 1 : 0;
      m.WithRegistry([&](RegKey& hklm) {
        RegKey& policy = keyAt(hklm, FirewallPolicyKey);
        for (std::string_view profile : p->second) {
          policy.Subkeys[std::string(profile)].Values["EnableFirewall"] = on;
        }
        return 0;
      });
      return os::Exit{0, "Ok.\r\n\r\n"};
    }
    const std::string verb = lower(2);
    if (lower(0) != "advfirewall" || lower(1) != "firewall" || lower(3) != "rule" ||
        (verb != "add" && verb != "delete")) {
      return Unknown(fmt::format("netsh {}", fmt::join(args, " ")));
    }
    std::map<std::string, std::string> tags;
    for (std::size_t i = 4; i < args.size(); ++i) {
      const auto eq = args[i].find('=');
      const std::string tag = base::ToLowerASCII(args[i].substr(0, eq));
      if (eq == std::string::npos || !isNetshTag(tag) || tags.contains(tag)) {
        return notValid(verb);
      }
      tags.emplace(tag, args[i].substr(eq + 1));
    }
    const bool elevated = pc.System().Proc.Elevated();
    return verb == "add" ? addRule(m, elevated, tags) : deleteRule(m, elevated, tags);
  });
}

std::map<std::string, std::string> FirewallStore(Machine& m) {
  return m.WithRegistry([](RegKey& hklm) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : rulesKey(hklm).Values) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        out.emplace(name, *text);
      }
    }
    return out;
  });
}

std::optional<std::string> FirewallValueOf(Machine& m, std::string_view rule) {
  return m.WithRegistry([&](RegKey& hklm) -> std::optional<std::string> {
    for (const auto& [name, value] : rulesKey(hklm).Values) {
      const auto* text = std::get_if<std::string>(&value);
      if (text != nullptr &&
          base::ToLowerASCII(fieldOf(*text, "Name")) == base::ToLowerASCII(rule)) {
        return name;
      }
    }
    return std::nullopt;
  });
}

void PC::AddFirewallRule(FirewallRule r) {
  std::string text = std::string(kVersion) + "|";
  for (const auto& [key, value] : r.Props) {
    for (const std::string& v : base::Split(value, ',')) {
      text += fmt::format("{}={}|", key, v);
    }
  }
  text += fmt::format("Name={}|", r.Name);
  store(machine_, text);
}

std::vector<FirewallRule> PC::FirewallRules() {
  std::vector<FirewallRule> out;
  for (const auto& [value, text] : FirewallStore(machine_)) {
    FirewallRule r;
    for (const std::string& f : base::Split(text, '|')) {
      const auto eq = f.find('=');
      if (eq == std::string::npos) {
        continue;
      }
      const std::string key = f.substr(0, eq);
      if (key == "Name") {
        r.Name = f.substr(eq + 1);
        continue;
      }
      std::string& prop = r.Props[key];
      prop += (prop.empty() ? "" : ",") + f.substr(eq + 1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace hushgate::fakewin
