// Whether the simulated firewall lets an outbound connection through, judged from the rules as
// the firewall keeps them (firewall.h): the rule that blocks it, if any. A rule blocks when it
// is active, outbound and Block, and its protocol, remote ports and remote addresses all take
// the connection (a field left out takes anything). What the simulation cannot judge counts
// as taking it (an address keyword such as LocalSubnet, a rule bound to profiles), so that an
// answer "open" never rests on a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fakewin/machine.h"

namespace hushgate::fakewin {

enum class Proto { TCP = 6, UDP = 17 };

// The Name of the first stored rule that blocks an outbound connection to `ip` (an IPv4 or
// IPv6 address) on `port`, or nothing when the connection is let through. The test fails when
// `ip` is no address.
std::optional<std::string> OutboundBlockedBy(Machine& m, Proto proto, std::string_view ip,
                                             std::uint16_t port);

}  // namespace hushgate::fakewin
