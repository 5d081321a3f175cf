#include "rules/keywords.h"

#include <algorithm>
#include <array>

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
  return std::ranges::find(table, word) != table.end();
}

// The first letters of the strong words, so that a scan tries words only where one can start.
constexpr std::array<bool, 256> strongStarts = [] {
  std::array<bool, 256> a{};
  for (const std::string_view w : strong) {
    a[static_cast<unsigned char>(w.front())] = true;
  }
  return a;
}();

bool hasStrong(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!strongStarts[static_cast<unsigned char>(s[i])]) {
      continue;
    }
    const std::string_view rest = s.substr(i);
    for (const std::string_view w : strong) {
      if (w.front() == s[i] && rest.starts_with(w)) {
        return true;
      }
    }
  }
  return false;
}

bool hasToken(std::string_view s) {
  for (std::size_t start = 0;;) {
    const std::size_t dash = s.find('-', start);
    if (in(s.substr(start, dash - start), token)) {
      return true;
    }
    if (dash == std::string_view::npos) {
      return false;
    }
    start = dash + 1;
  }
}

}  // namespace

bool Hit(std::string_view label) {
  if (label.find(harmless) == std::string_view::npos) {
    return hasStrong(label) || hasToken(label);
  }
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

blocklist::Verdict Name(std::string_view name) {
  blocklist::NameBuffer buf;
  const std::string_view n = blocklist::Normalize(name, buf);
  const std::size_t lastDot = n.rfind('.');
  if (lastDot == std::string_view::npos) {
    return {};
  }
  if (in(n.substr(lastDot + 1), tlds)) {
    const std::size_t prevDot = n.rfind('.', lastDot == 0 ? 0 : lastDot - 1);
    const bool twoLabels = lastDot == 0 || prevDot == std::string_view::npos;
    return blocklist::Verdict::Hit(twoLabels ? n : n.substr(prevDot + 1));
  }
  for (std::size_t start = 0; start <= lastDot;) {
    const std::size_t dot = n.find('.', start);
    if (Hit(n.substr(start, dot - start))) {
      return blocklist::Verdict::Hit(n.substr(start));
    }
    start = dot + 1;
  }
  return {};
}

}  // namespace hushgate::rules
