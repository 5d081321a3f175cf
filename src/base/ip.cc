#include "base/ip.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace hushgate::base {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Dotted IPv4 into out[0..3].
bool parseV4(std::string_view s, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') {
        return false;
      }
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) {
      v = v * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) {
      return false;
    }
    out[part] = static_cast<std::uint8_t>(v);
    s.remove_prefix(n);
  }
  return s.empty();
}

bool parseV6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  std::array<std::uint16_t, 8> groups{};
  int n = 0;     // groups read
  int gap = -1;  // where "::" stands, in groups
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (n == 8) {
      return false;
    }
    std::size_t len = 0;
    unsigned v = 0;
    while (len < s.size() && len < 5 && hexValue(s[len]) >= 0) {
      v = v * 16 + static_cast<unsigned>(hexValue(s[len]));
      ++len;
    }
    if (len < s.size() && s[len] == '.') {
      // Dotted IPv4 closes the address and fills two groups.
      std::uint8_t b[4];
      if (n > 6 || !parseV4(s, b)) {
        return false;
      }
      groups[n++] = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
      groups[n++] = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
      s = {};
      break;
    }
    if (len == 0 || len > 4) {
      return false;
    }
    groups[n++] = static_cast<std::uint16_t>(v);
    s.remove_prefix(len);
    if (s.empty()) {
      break;
    }
    if (s.starts_with("::")) {
      if (gap >= 0) {
        return false;
      }
      gap = n;
      s.remove_prefix(2);
    } else if (s.front() == ':') {
      s.remove_prefix(1);
      if (s.empty()) {
        return false;  // a final single colon
      }
    } else {
      return false;
    }
  }
  if (gap < 0 ? n != 8 : n > 7) {
    return false;  // "::" stands for at least one zero group
  }
  std::array<std::uint16_t, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    const int tail = n - gap;
    for (int i = 0; i < gap; ++i) {
      full[i] = groups[i];
    }
    for (int i = 0; i < tail; ++i) {
      full[8 - tail + i] = groups[gap + i];
    }
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i]);
  }
  return true;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    ip.V4 = true;
    if (!parseV4(text, ip.Bytes.data())) {
      return std::nullopt;
    }
    return ip;
  }
  if (!parseV6(text, ip.Bytes)) {
    return std::nullopt;
  }
  return ip;
}

namespace {

// The whole IPv6 space and its top address need 128 bits; g++ and MinGW both have them.
__extension__ typedef unsigned __int128 uint128;

struct span {
  uint128 lo = 0;
  uint128 hi = 0;
};

struct prefix {
  IP ip;
  int length = 0;
};

std::optional<prefix> parsePrefix(std::string_view text) {
  const auto slash = text.find('/');
  const auto ip = ParseIP(text.substr(0, slash));
  if (!ip) {
    return std::nullopt;
  }
  const int bits = ip->V4 ? 32 : 128;
  if (slash == std::string_view::npos) {
    return prefix{*ip, bits};
  }
  const std::string_view len = text.substr(slash + 1);
  int n = -1;
  const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() || n < 0 || n > bits ||
      (len.size() > 1 && len.front() == '0')) {
    return std::nullopt;
  }
  return prefix{*ip, n};
}

uint128 toNumber(const IP& ip) {
  uint128 n = 0;
  const int bytes = ip.V4 ? 4 : 16;
  for (int i = 0; i < bytes; ++i) {
    n = (n << 8) | ip.Bytes[static_cast<std::size_t>(i)];
  }
  return n;
}

std::string formatV4(uint128 n) {
  const auto v = static_cast<std::uint32_t>(n);
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// The shortest text form: groups in lower-case hex without leading zeros, the longest run of
// two or more zero groups (the first of equal ones) as "::".
std::string formatV6(uint128 n) {
  std::array<std::uint16_t, 8> g{};
  for (int i = 7; i >= 0; --i) {
    g[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(n & 0xFFFF);
    n >>= 16;
  }
  int best = -1;
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) {
      ++j;
    }
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) {
      out += ':';
    }
    out += fmt::format("{:x}", g[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string formatRange(bool v6, uint128 lo, uint128 hi) {
  const auto text = [v6](uint128 n) { return v6 ? formatV6(n) : formatV4(n); };
  if (lo == hi) {
    return text(lo);
  }
  return fmt::format("{}-{}", text(lo), text(hi));
}

}  // namespace

std::vector<std::string> Complement(bool v6, std::span<const std::string> prefixes) {
  const int bits = v6 ? 128 : 32;
  const uint128 top = v6 ? ~uint128{0} : uint128{0xFFFFFFFFu};
  std::vector<span> spans;
  for (const std::string& text : prefixes) {
    const auto p = parsePrefix(text);
    if (!p || p->ip.V4 == v6) {
      continue;
    }
    const int host = bits - p->length;
    // All-ones below the prefix; a shift by the full width is undefined, so /0 is the top.
    const uint128 hostMask = host == 128 ? ~uint128{0} : (uint128{1} << host) - 1;
    const uint128 lo = toNumber(p->ip) & ~hostMask & top;
    spans.push_back({lo, lo | hostMask});
  }
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.lo < b.lo; });
  std::vector<std::string> out;
  uint128 cur = 0;
  bool pastTop = false;  // cur stands for top + 1, which 128 bits cannot hold
  for (const span& s : spans) {
    if (pastTop) {
      break;
    }
    if (s.lo > cur) {
      out.push_back(formatRange(v6, cur, s.lo - 1));
    }
    if (s.hi == top) {
      pastTop = true;
    } else {
      cur = std::max(cur, s.hi + 1);
    }
  }
  if (!pastTop) {
    out.push_back(formatRange(v6, cur, top));
  }
  return out;
}

bool Covers(std::string_view item, const IP& ip) {
  const auto same = [&](const IP& x) { return x.V4 == ip.V4; };
  if (const auto dash = item.find('-'); dash != std::string_view::npos) {
    const auto lo = ParseIP(item.substr(0, dash));
    const auto hi = ParseIP(item.substr(dash + 1));
    return lo && hi && same(*lo) && same(*hi) && toNumber(*lo) <= toNumber(ip) &&
           toNumber(ip) <= toNumber(*hi);
  }
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    const auto net = ParseIP(item.substr(0, slash));
    if (!net || !same(*net)) {
      return false;
    }
    const int bits = ip.V4 ? 32 : 128;
    uint128 mask = 0;
    if (const auto m = ParseIP(item.substr(slash + 1)); m && m->V4 == ip.V4) {
      mask = toNumber(*m);
    } else if (const auto p = parsePrefix(item); p) {
      const int host = bits - p->length;
      const uint128 top = ip.V4 ? uint128{0xFFFFFFFFu} : ~uint128{0};
      mask = host == 128 ? 0 : (top & ~((uint128{1} << host) - 1));
    } else {
      return false;
    }
    return (toNumber(*net) & mask) == (toNumber(ip) & mask);
  }
  const auto one = ParseIP(item);
  return one && same(*one) && toNumber(*one) == toNumber(ip);
}

}  // namespace hushgate::base
