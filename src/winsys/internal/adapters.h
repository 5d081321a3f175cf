// The adapter DNS logic of the Windows integration: listing adapters through PowerShell,
// reading their DNS settings from the registry, pointing them at the filter, learning the
// network's resolvers, counting VPN servers as bypass attempts, and restoring.
//
// Functions block while their tools run. pointDNSAtUs changes the settings record in place
// (its caller holds the store's update); only DNSPasses is shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/system.h"
#include "state/settings.h"
#include "winsys/adapters.h"

namespace hushgate::winsys {

// One network adapter as the system lists it. Adapters are addressed by their interface index:
// the cmdlets read an alias as a wildcard pattern ("VPN [x]" never matches itself), and a name
// outside the OEM code page reaches us as "?"s; the name serves only messages.
struct adapter {
  std::string Name;  // connection name, the interface alias
  std::string InterfaceGuid;
  std::uint32_t InterfaceIndex = 0;
  std::string InterfaceDescription;
  bool HardwareInterface = false;  // false for virtual adapters such as VPNs
  std::string Status;              // "Up", "Disconnected", ...
  bool IPv6 = false;               // IPv6 is bound to it
  friend bool operator==(const adapter&, const adapter&) = default;
};

inline constexpr std::string_view tcpipInterfaces =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr std::string_view tcpip6Interfaces =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces";
// IP tells whether the adapter has an IP interface: one without (disabled, or bound to a
// Hyper-V external switch) is listed but has no DNS client settings.
// IP6 tells whether IPv6 is bound to it: without, its IPv6 servers are neither set nor used.
inline constexpr std::string_view listAdaptersScript =
    "$ip = @(Get-NetIPInterface | ForEach-Object { $_.InterfaceIndex }); "
    "$ip6 = @(Get-NetIPInterface -AddressFamily IPv6 -ErrorAction SilentlyContinue | "
    "ForEach-Object { $_.InterfaceIndex }); "
    "ConvertTo-Json -Compress -InputObject @(Get-NetAdapter | Select-Object "
    "Name,InterfaceGuid,InterfaceIndex,InterfaceDescription,HardwareInterface,"
    "@{n='Status';e={[string]$_.Status}},@{n='IP';e={$ip -contains $_.InterfaceIndex}},"
    "@{n='IP6';e={$ip6 -contains $_.InterfaceIndex}})";
inline constexpr std::size_t knownDNSMax = 64;
inline constexpr std::string_view ourDNS = "127.0.0.1";
// The firewall rules that keep other DNS servers out; deleted on a pause.
inline constexpr std::string_view dnsRuleUDP = "HushgateDNS-UDP";
inline constexpr std::string_view dnsRuleTCP = "HushgateDNS-TCP";

// A registry server list split at commas and blanks, empty items dropped.
[[nodiscard]] std::vector<std::string> splitServers(std::string_view text);

// The adapters with an interface GUID, an interface index and an IP interface, Hyper-V
// virtual switches left out, in listed order. Errors: the command's, or "parse adapters: ...".
[[nodiscard]] base::Result<std::vector<adapter>> listAdapters(os::System& sys);
// The configured ("NameServer") server list of the adapter, IPv4 or IPv6; "" when none.
[[nodiscard]] std::string nameServer(os::Registry& reg, std::string_view guid, bool v6);
// The DHCP-provided IPv4 server list; "" when none.
[[nodiscard]] std::string dhcpNameServer(os::Registry& reg, std::string_view guid);
// The adapter's configured IPv4 servers, and its IPv6 ones while IPv6 is bound to it, are
// exactly the lists dnsServerLists gives it with `learned`. Without `learned` (nothing known
// of the settings), a virtual adapter may have any servers in private ranges after the fixed
// ones.
[[nodiscard]] bool isOurs(os::Registry& reg, const adapter& a,
                          const std::vector<std::string>* learned);
// The usable servers the system uses for the interface now; empty on failure.
[[nodiscard]] std::vector<std::string> currentServers(os::System& sys, std::uint32_t index);
// DHCP's servers, then (while the adapter is not ours) its current ones: usable, once each.
// Only those in private ranges are learned (privateUpstream); the rest serve to notice VPN
// servers.
[[nodiscard]] std::vector<std::string> learnServers(os::System& sys, const adapter& a,
                                                    const std::vector<std::string>& learned);
// The IPv4 and IPv6 lists an adapter is given: the filter, the built-in resolvers, and on a
// virtual adapter its learned servers in private ranges.
[[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>> dnsServerLists(
    const adapter& a, const std::vector<std::string>& learned);

// Points every adapter that is not ours at the filter, recording its original settings once
// and learning its network's resolvers. An adapter that an earlier pass of `passes` found
// ours counts as tampering ("adapter DNS"), and so does one that appears after the first
// complete pass ("new adapter"). Nothing runs when the registry signature is
// unchanged since the last full pass and that pass is under fullPassEvery old. Errors: the
// listing's, or "set dns: <errors joined by "; ">".
[[nodiscard]] base::Status pointDNSAtUs(os::System& sys, DNSPasses& passes, state::Settings& s);
// Every listed adapter is ours (false when the listing fails or is empty); with `s`, as
// pointDNSAtUs would set it with the servers learned in `s`.
[[nodiscard]] bool dnsOK(os::System& sys, const state::Settings* s = nullptr);
// One PowerShell call giving every present adapter its OriginalDNS back. Errors:
// "restore dns: ..." with the command's error or the failures it printed.
[[nodiscard]] base::Status restoreDNS(os::System& sys, const state::Settings& s);

// SHA-256 (hex) over the adapters' DNS values in the registry; "" when the interfaces key
// cannot be listed.
[[nodiscard]] std::string dnsSignature(os::Registry& reg);
[[nodiscard]] bool dnsUnchanged(os::System& sys, DNSPasses& passes);
// ok: remember the current signature as of now; else forget it (the next pass is full).
void rememberDNSState(os::System& sys, DNSPasses& passes, bool ok);
// Adds servers not yet known to KnownDNS (at most knownDNSMax) and, after the first complete
// pass, counts one bypass (state::BypassCounter) when there were any.
// Returns whether one was counted.
bool noteVPNDNS(state::Settings& s, const std::vector<std::string>& servers, base::Time now);

}  // namespace hushgate::winsys
