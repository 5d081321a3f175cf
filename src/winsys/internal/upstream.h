// Package-internal parts of the upstream tables (see winsys/upstream.h). Stateless; safe from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace hushgate::winsys
