// Package-internal parts of the upstream tables, probes and hosts cleaner (see
// winsys/upstream.h). Stateless; safe from any thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocklist/matcher.h"
#include "os/process.h"
#include "os/system.h"
#include "winsys/upstream.h"

namespace hushgate::winsys {

// Ranges to which DNS stays allowed (the network's own resolvers), in this order.
inline constexpr std::array<std::string_view, 5> privateRanges = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "fc00::/7"};
// Deprecated site-local IPv6; never a usable upstream.
inline constexpr std::string_view siteLocalV6 = "fec0::/10";

// UsableUpstream's canonical text of `address` when it also lies in one of privateRanges:
// the only resolvers that are learned from the networks (a public one would be an upstream
// of the user's choosing and a hole in the firewall rules).
[[nodiscard]] std::optional<std::string> privateUpstream(std::string_view address);

// "address:port", IPv6 (any text with a colon) in brackets.
[[nodiscard]] std::string withPort(std::string_view address, std::uint16_t port);

// Asks the server at "address:port" over UDP, with the program's own DNS client, for the
// IPv4 and IPv6 addresses of a documentation domain, then of the system maker's main domain,
// each within `perName`; works as soon as one lookup gives an address without error.
[[nodiscard]] bool lookupVia(std::string_view server,
                             base::Duration perName = std::chrono::seconds(3));
// Asks the server at "address:port" for the A record of a fresh name under the filter's canary
// suffix; true when the answer is the filter's own for that name (dnsfilter::CanaryV4), which
// no other server gives.
[[nodiscard]] bool canaryVia(std::string_view server,
                             base::Duration limit = std::chrono::seconds(3));
[[nodiscard]] bool secondaryWorks(const ProbeTargets& targets = {});
// The network's own IPv4 resolvers: the learned ones, then the original static ones, once
// each, without loopback and the built-in resolvers.
[[nodiscard]] std::vector<std::string> networkServers(const state::Settings& s);
[[nodiscard]] bool networkWorks(const state::Settings& s, const ProbeTargets& targets = {});

// Where Windows looks for the hosts file's folder: an expandable string, by default
// "%SystemRoot%\System32\drivers\etc".
inline constexpr std::string_view TcpipParameters =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr std::string_view DataBasePath = "DataBasePath";
// The longest text an expansion of environment variables gives on Windows, in characters.
inline constexpr std::size_t MaxExpandedPath = 32767;

// `text` with each %NAME% whose `env` is not empty replaced by it, as Windows expands an
// expandable registry string: an unknown name and a lone "%" stay as they are. Nothing when
// the result would be longer than MaxExpandedPath.
[[nodiscard]] std::optional<std::string> expandEnv(
    std::string_view text, const std::function<std::string(std::string_view)>& env);
// The hosts file Windows reads: "hosts" in the folder the Tcpip DataBasePath value names
// (environment variables expanded), or %SystemRoot%\System32\drivers\etc\hosts
// ("C:\Windows" when unset) when that value is missing, empty or too long.
[[nodiscard]] std::string hostsPath(os::System& sys);
// The text without the lines that map a name `m` blocks to an address other than 0.0.0.0,
// 127.0.0.1, ::1 or ::, or that map one of the trusted clock's sources (trustedtime::
// DefaultHosts) to any address, and how many lines went. Lines end at LF, as Windows reads
// them; the kept lines keep their own line ends (CR LF or LF).
[[nodiscard]] std::pair<std::string, int> cleanHostsText(std::string_view text,
                                                         const blocklist::Matcher& m);

}  // namespace hushgate::winsys
