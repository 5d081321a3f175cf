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

bool in(std::string_view word, const auto& table) {
  if (word.size() < 3 || word.size() > 10) {  // no table word is shorter or longer
    return false;
  }
  for (const std::string_view w : table) {
    if (w == word) {
      return true;
    }
  }
  return false;
}

// Whether `word` starts at s[i]: the first two letters are compared inline, so that most
// positions cost no call.
inline bool at(std::string_view s, std::size_t i, std::string_view word) {
  return s.size() - i >= word.size() && s[i] == word[0] && s[i + 1] == word[1] &&
         s.compare(i + 2, word.size() - 2, word.substr(2)) == 0;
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
      if (in(s.substr(start, i - start), token)) {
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
      if (in(label.substr(partStart, i - partStart), token)) {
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
  return in(label.substr(partStart), token);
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
  if (in(n.substr(lastDot + 1), tlds)) {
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
