// IP address text, read the same way on every platform, and the address arithmetic on it. The
// system parsers differ: Windows reads "1.2.3" as 1.2.0.3 and "010.0.0.1" as 8.0.0.1, so an
// address that one platform refuses another may take for a different one.
//
// Plain values and stateless functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hushgate::base {

struct IP {
  // IPv4 in the first four bytes when V4, else the sixteen bytes of an IPv6 address.
  std::array<std::uint8_t, 16> Bytes{};
  bool V4 = false;

  std::array<std::uint8_t, 4> V4Bytes() const { return {Bytes[0], Bytes[1], Bytes[2], Bytes[3]}; }
};

// Four decimal parts of 0 to 255 without leading zeros ("192.0.2.1"), or an IPv6 address in
// its text forms: eight groups of one to four hex digits, one "::" for a run of zero groups,
// and dotted IPv4 in the last 32 bits ("::ffff:192.0.2.1"). Nothing else: no zone ("%eth0"),
// no brackets, no white space.
[[nodiscard]] std::optional<IP> ParseIP(std::string_view text);

// The ranges of the whole IPv4 space (v6 false) or IPv6 space (v6 true) that none of
// `prefixes` covers, in ascending order: each "first-last", or one address when first and
// last are equal (IPv4 dotted, IPv6 in its shortest form with "::"). A prefix is
// "address/length"; an address alone is a prefix of full length. Prefixes of the other
// family and texts that are not prefixes are skipped; bits below the length are ignored.
[[nodiscard]] std::vector<std::string> Complement(bool v6, std::span<const std::string> prefixes);

// Whether an address item covers `ip`: one address ("a"), a range ("a-b"), a prefix
// ("a/len") or a network with its mask ("a/mask"), each of ip's family.
[[nodiscard]] bool Covers(std::string_view item, const IP& ip);

}  // namespace hushgate::base
