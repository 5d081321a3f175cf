#include "base/ip.h"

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

}  // namespace hushgate::base
