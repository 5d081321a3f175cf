// Where the DNS filter forwards what it does not refuse: the built-in resolvers, and which of
// the resolvers learned from the networks join them. The health probes are in health.h.
//
// The tables are constant; the functions keep no state. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/settings.h"

namespace hushgate::winsys {

// The built-in family-filtering resolvers, in the order they are asked.
inline constexpr std::array<std::string_view, 2> UpstreamV4 = {"1.1.1.3", "1.0.0.3"};
inline constexpr std::array<std::string_view, 2> UpstreamV6 = {"2606:4700:4700::1113",
                                                               "2606:4700:4700::1003"};
inline constexpr std::uint16_t DNSPort = 53;

// The canonical text of `address` (IPv4 dotted; IPv6 shortest lower case; an IPv4-mapped
// IPv6 address as IPv4; a zone dropped) when it can serve as an upstream resolver: not
// unspecified, loopback, link-local, multicast or site-local IPv6 (fec0::/10).
[[nodiscard]] std::optional<std::string> UsableUpstream(std::string_view address);

// Every address of every list in `learned` that is a usable resolver in a private range and
// not one of `ours`, once each, sorted as text. A public address is never an extra: neither
// an upstream of the filter nor a hole in the firewall rules.
[[nodiscard]] std::vector<std::string> ExtraUpstreams(
    const std::map<std::string, std::vector<std::string>>& learned,
    const std::vector<std::string>& ours);

// The built-in resolvers (UpstreamV4, then UpstreamV6), then ExtraUpstreams of the learned
// ones, each as "address:53" ("[address]:53" for IPv6): the DNS filter's upstream list.
[[nodiscard]] std::vector<std::string> UpstreamAddrs(const state::Settings& s);

}  // namespace hushgate::winsys
