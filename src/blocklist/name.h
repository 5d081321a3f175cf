// Name normalisation and the name hash used for filtering: the block list, its overlay and
// the day statistics hash names the same way, so one name gives one number everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "blocklist/matcher.h"

namespace hushgate::blocklist {

// 64-bit FNV-1a of the bytes of `name` (expected normalized).
[[nodiscard]] constexpr std::uint64_t Hash(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Room for a normalized name on the stack.
using NameBuffer = std::array<char, MaxName>;

// Trims white space, lower-cases (ASCII, and the simple lower-case mapping of the Latin,
// Greek, Cyrillic, Armenian and full-width letters), then drops one trailing dot. Returns a
// view of `name` when nothing had to change, else of `buf`. A name longer than MaxName after
// trimming gives the empty view (it is no DNS name).
[[nodiscard]] std::string_view Normalize(std::string_view name, NameBuffer& buf);

// The same for any length, as a new string.
[[nodiscard]] std::string Normalize(std::string_view name);

}  // namespace hushgate::blocklist
