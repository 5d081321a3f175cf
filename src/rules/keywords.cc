#include "rules/keywords.h"

#include <array>
#include <bit>
#include <cstdint>

#include "blocklist/name.h"

namespace hushgate::rules {
namespace {

using namespace std::string_view_literals;

constexpr std::array tlds = {"xxx"sv, "porn"sv, "adult"sv, "sex"sv};
constexpr std::array strong = {"porn"sv,     "hentai"sv,    "nsfw"sv,     "nudify"sv,
                               "deepnude"sv, "xvideos"sv,   "xhamster"sv, "camgirl"sv,
                               "onlyfans"sv, "chaturbate"sv};
constexpr std::array token = {"xxx"sv,   "sex"sv,   "nudes"sv,   "milf"sv,
                              "porno"sv, "pussy"sv, "cumshot"sv, "bdsm"sv};
// Words such as "antiodporny" carry "porn" without meaning it.
constexpr std::string_view harmless = "odporn";

// A word of up to seven bytes as one number (first byte lowest, its length in the top byte), so
// that a word is compared with a whole table in a few instructions.
constexpr std::uint64_t pack(std::string_view w) {
  std::uint64_t v = std::uint64_t{w.size()} << 56;
  for (std::size_t i = 0; i < w.size(); ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(w[i])} << (8 * i);
  }
  return v;
}

template <std::size_t N>
constexpr std::array<std::uint64_t, N> packAll(const std::array<std::string_view, N>& words) {
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i].size() < 3 || words[i].size() > 7) {
      throw "table words have 3 to 7 bytes";  // stops the constant evaluation
    }
    out[i] = pack(words[i]);
  }
  return out;
}

constexpr auto packedTlds = packAll(tlds);
constexpr auto packedTokens = packAll(token);

template <std::size_t N>
bool in(std::string_view word, const std::array<std::uint64_t, N>& table) {
  if (word.size() < 3 || word.size() > 7) {  // no table word is shorter or longer
    return false;
  }
  const std::uint64_t v = pack(word);
  bool hit = false;
  for (const std::uint64_t w : table) {
    hit |= (w == v);
  }
  return hit;
}

// Whether `word` starts at s[i]. Mismatches come early, so a loop beats a call to memcmp.
inline bool at(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) {
    return false;
  }
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (s[i + k] != word[k]) {
      return false;
    }
  }
  return true;
}

// For each byte, the strong words that begin with it (bit i: strong[i]), so that a scan tries
// only the words that can start where it stands.
constexpr std::array<std::uint16_t, 256> startsWord = [] {
  std::array<std::uint16_t, 256> a{};
  for (std::size_t i = 0; i < strong.size(); ++i) {
    a[static_cast<unsigned char>(strong[i].front())] |= static_cast<std::uint16_t>(1U << i);
  }
  return a;
}();

bool strongAt(std::string_view s, std::size_t i) {
  for (unsigned m = startsWord[static_cast<unsigned char>(s[i])]; m != 0; m &= m - 1) {
    if (at(s, i, strong[static_cast<std::size_t>(std::countr_zero(m))])) {
      return true;
    }
  }
  return false;
}

bool hasStrong(std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (strongAt(s, i)) {
      return true;
    }
  }
  return false;
}

bool hasToken(std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '-') {
      if (in(s.substr(start, i - start), packedTokens)) {
        return true;
      }
      start = i + 1;
    }
  }
  return false;
}

// The rules on the label with every "odporn" removed.
bool hitWithoutHarmless(std::string_view label) {
  // Labels are at most 63 bytes in DNS, but a name may carry longer ones; the buffer holds
  // the longest whole name a matcher considers.
  blocklist::NameBuffer buf;
  std::size_t n = 0;
  for (std::size_t i = 0; i < label.size() && n < buf.size();) {
    if (label.substr(i, harmless.size()) == harmless) {
      i += harmless.size();
      continue;
    }
    buf[n++] = label[i++];
  }
  const std::string_view cleaned(buf.data(), n);
  return hasStrong(cleaned) || hasToken(cleaned);
}

}  // namespace

// Bytes at which the scan of Hit must stop: a hyphen, and the first letters of the strong words
// and of "odporn".
constexpr std::array<bool, 256> stops = [] {
  std::array<bool, 256> a{};
  for (const std::string_view w : strong) {
    a[static_cast<unsigned char>(w.front())] = true;
  }
  a[static_cast<unsigned char>(harmless.front())] = true;
  a['-'] = true;
  return a;
}();

// One pass over the label: hyphen parts are compared with the tokens as they end, strong words
// are tried where one can start. Everything left of the first "odporn" reads the same with it
// removed, so a hit found before one stands; reaching one switches to the cleaned label.
bool Hit(std::string_view label) {
  const std::size_t size = label.size();
  std::size_t partStart = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (!stops[c]) {
      continue;
    }
    if (c == '-') {
      if (in(label.substr(partStart, i - partStart), packedTokens)) {
        return true;
      }
      partStart = i + 1;
      continue;
    }
    if (c == harmless.front() && at(label, i, harmless)) {
      return hitWithoutHarmless(label);
    }
    if (strongAt(label, i)) {
      // A word that runs into an "odporn" is not in the cleaned label.
      return label.find(harmless, i + 1) == std::string_view::npos || hitWithoutHarmless(label);
    }
  }
  return in(label.substr(partStart), packedTokens);
}

blocklist::Verdict Name(std::string_view name) {
  blocklist::NameBuffer buf;
  return NormalizedName(blocklist::Normalize(name, buf));
}

blocklist::Verdict NormalizedName(std::string_view n) {
  std::size_t lastDot = n.size();
  for (std::size_t i = n.size(); i-- > 0;) {
    if (n[i] == '.') {
      lastDot = i;
      break;
    }
  }
  if (lastDot == n.size()) {
    return {};
  }
  if (in(n.substr(lastDot + 1), packedTlds)) {
    std::size_t start = 0;
    for (std::size_t i = lastDot; i-- > 0;) {
      if (n[i] == '.') {
        start = i + 1;
        break;
      }
    }
    return blocklist::Verdict::Hit(n.substr(start));
  }
  // Every label but the top-level one, from the left; the first that hits names the site.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= lastDot; ++i) {
    if (n[i] == '.') {
      if (Hit(n.substr(start, i - start))) {
        return blocklist::Verdict::Hit(n.substr(start));
      }
      start = i + 1;
    }
  }
  return {};
}

}  // namespace hushgate::rules
