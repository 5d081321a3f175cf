// Name normalisation and the name hash used for filtering: the block list, its overlay and
// the day statistics hash names the same way, so one name gives one number everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hushgate::blocklist {

// Longest name a matcher considers; a longer text is no DNS name and never matches.
inline constexpr std::size_t MaxName = 255;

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

// A fast 64-bit key of a normalized name for the filters that stand in front of the hash
// sets: eight bytes per step where FNV-1a takes one, so that a walk over the suffixes of a name
// that is on no list costs a few multiplications. Kept only in memory, never stored.
[[nodiscard]] std::uint64_t Key(std::string_view name);

// A normalized name cut at dots into its suffixes, longest first: the whole name, then without
// its first label, and so on to the last label; with the Key of each. Borrows the text.
class Suffixes {
 public:
  // `normalized` (at most MaxName bytes, else no suffixes) must outlive this value.
  explicit Suffixes(std::string_view normalized);

  std::string_view Text() const { return name_; }
  std::size_t Count() const { return count_; }
  std::string_view At(std::size_t i) const { return name_.substr(starts_[i]); }
  std::uint64_t KeyAt(std::size_t i) const { return keys_[i]; }
  // Hash of suffix i, computed on each call: lookups ask for it only past a filter.
  std::uint64_t HashAt(std::size_t i) const { return Hash(At(i)); }

 private:
  std::string_view name_;
  std::size_t count_ = 0;
  // One suffix per dot at most: empty labels ("a..b") and labels holding dots make a name of
  // MaxName bytes have up to MaxName - 1 of them, not MaxName / 2 + 1.
  std::array<std::uint8_t, MaxName> starts_;
  std::array<std::uint64_t, MaxName> keys_;
};

}  // namespace hushgate::blocklist
