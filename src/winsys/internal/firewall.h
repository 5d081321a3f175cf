// The six outbound block rules that close the ways around the local filter: plain DNS to
// servers that are neither local nor allowed, DNS over TLS to anyone, DNS over HTTPS to the
// best-known public resolvers. They are written with netsh and read back from the firewall's
// registry store, where a fingerprint tells whether they were changed since written.
//
// Stateless; safe from any thread. applyFirewall and removeFirewall block while netsh runs.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "os/registry.h"
#include "os/system.h"
#include "state/settings.h"
#include "winsys/internal/adapters.h"

namespace hushgate::winsys {

// One outbound block rule as netsh is given it.
struct fwRule {
  std::string Name;
  std::string Proto;  // "UDP" or "TCP"
  std::string Ports;  // remote ports as netsh text; empty: any
  std::string IPs;    // remote addresses as netsh text; empty: any
  friend bool operator==(const fwRule&, const fwRule&) = default;
};

// The six rule names, in the order the rules are written.
inline constexpr std::array<std::string_view, 6> fwRuleNames = {
    dnsRuleUDP,        dnsRuleTCP,        "HushgateDoT-TCP",
    "HushgateDoT-UDP", "HushgateDoH-TCP", "HushgateDoH-UDP"};

// Public DNS-over-HTTPS resolvers, in this order.
inline constexpr std::array<std::string_view, 18> dohIPs = {
    // Cloudflare
    "1.1.1.1", "1.0.0.1", "1.1.1.2", "1.0.0.2", "2606:4700:4700::1111", "2606:4700:4700::1001",
    // Google
    "8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844",
    // Quad9
    "9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9",
    // OpenDNS
    "208.67.222.222", "208.67.220.220",
    // AdGuard
    "94.140.14.14", "94.140.15.15"};

// Where the firewall keeps its rules: one REG_SZ value per rule, fields "key=value" each
// followed by "|" ("v2.31|Action=Block|Active=TRUE|Dir=Out|...|Name=...|").
inline constexpr std::string_view firewallRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
    "FirewallRules";

// The remote addresses DNS is blocked to: the complement of loopback, the private ranges,
// the built-in resolvers and those of `extras` that are IP addresses (each a single address;
// anything else, a prefix included, is skipped), IPv4 ranges then IPv6, joined by ",".
[[nodiscard]] std::string nonLocalRanges(const std::vector<std::string>& extras);
// The six rules, in order.
[[nodiscard]] std::vector<fwRule> fwRules(const std::vector<std::string>& extras);

// Deletes and adds the six rules again. Errors: "firewall rule <name>: <netsh error>" for the
// first rule that could not be added; the rules added before it stay.
[[nodiscard]] base::Status applyFirewall(os::System& sys, const std::vector<std::string>& extras);
// Deletes the six rules by name (a rule not there is no failure), stopping at the first
// netsh that runs past its limit. Errors: "firewall rules still in place: <names>" (with the
// last netsh failure as its cause) when any of the six is still stored afterwards (the store
// unreadable: no error, nothing to tell).
[[nodiscard]] base::Status removeFirewall(os::System& sys);

// Rule name -> rule text of the six rules found in the store (a later value carrying a name
// replaces an earlier one). Errors: the registry's, when the key cannot be opened or listed.
[[nodiscard]] base::Result<std::map<std::string, std::string>> ourFirewallRules(os::Registry& reg);
// The value of the first field of `rule` that begins with `key` and "="; "" when none.
[[nodiscard]] std::string ruleField(std::string_view rule, std::string_view key);
// Field "Active" is "TRUE" and field "Action" is "Block", exactly.
[[nodiscard]] bool ruleIsActiveBlock(std::string_view rule);
// SHA-256 over each name, a 0 byte, its text and a 1 byte, in name order: 64 hex digits.
[[nodiscard]] std::string hashRules(const std::map<std::string, std::string>& rules);

// The firewall itself: its profiles' switches where the firewall keeps them, and the policy
// store (Group Policy) that can switch it off or have it ignore local rules such as ours.
inline constexpr std::string_view firewallPolicyKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";
inline constexpr std::array<std::string_view, 3> firewallProfiles = {
    "DomainProfile", "StandardProfile", "PublicProfile"};
inline constexpr std::string_view firewallGPKey = "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall";
inline constexpr std::array<std::string_view, 4> firewallGPProfiles = {
    "DomainProfile", "PrivateProfile", "PublicProfile", "StandardProfile"};
// Policy values that must not be 0: the firewall switched off, local rules ignored.
inline constexpr std::array<std::string_view, 2> firewallGPValues = {"EnableFirewall",
                                                                     "AllowLocalPolicyMerge"};

// Every profile's EnableFirewall is not 0 (a missing or unreadable value is the default: on).
[[nodiscard]] bool firewallProfilesOn(os::Registry& reg);
// Switches every profile on ("netsh advfirewall set allprofiles state on"). The tool's error.
[[nodiscard]] base::Status turnFirewallOn(os::System& sys);
// The policy values (key, value name) that are 0: the firewall off by policy, or our rules
// ignored.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> firewallPolicyHoles(
    os::Registry& reg);
// Deletes those values, giving the firewall's own settings back their say. The first error.
[[nodiscard]] base::Status clearFirewallPolicy(
    os::Registry& reg, const std::vector<std::pair<std::string, std::string>>& holes);

// The registry value names (rule IDs) of the enabled outbound block rules, other than ours,
// whose remote addresses name a built-in resolver (single address, range or subnet) for DNS:
// any protocol, TCP or UDP, and any remote port or one that includes 53. The filter would
// fall back to the network's resolvers without them, silently.
[[nodiscard]] std::vector<std::string> resolverBlockRules(os::Registry& reg);
// Disables the rule of that ID ("Disable-NetFirewallRule -Name"). The script's error.
[[nodiscard]] base::Status disableRule(os::System& sys, std::string_view id);

// Stores the fingerprint of the rules in the store in FirewallHash when all six are found;
// else changes nothing.
void rememberFirewall(os::Registry& reg, state::Settings& s);
// All six rules are there as active block rules and, when `s` has a FirewallHash, unchanged
// since rememberFirewall. False when the store cannot be read.
[[nodiscard]] bool firewallOK(os::Registry& reg, const state::Settings* s);

}  // namespace hushgate::winsys
