// The address arithmetic behind the firewall rules that keep other DNS servers out: the
// ranges of an address family that a set of prefixes leaves over. The rules themselves are
// package-internal (internal/firewall.h).
//
// Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace hushgate::winsys {

// The ranges of the whole IPv4 space (v6 false) or IPv6 space (v6 true) that none of
// `prefixes` covers, in ascending order: each "first-last", or one address when first and
// last are equal (IPv4 dotted, IPv6 in its shortest form with "::"). A prefix is
// "address/length"; an address alone is a prefix of full length. Prefixes of the other
// family and texts that are not prefixes are skipped; bits below the length are ignored.
[[nodiscard]] std::vector<std::string> Complement(bool v6, std::span<const std::string> prefixes);

}  // namespace hushgate::winsys
