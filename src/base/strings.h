// Small string helpers shared by the modules (ASCII only; names are bytes here).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hushgate::base {

// Whether c is a blank, tab, carriage return, line feed, vertical tab or form feed.
[[nodiscard]] constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

[[nodiscard]] std::string_view TrimSpace(std::string_view s);
[[nodiscard]] std::string ToLowerASCII(std::string_view s);
// Whether a and b are equal when ASCII letters are compared without regard to case.
[[nodiscard]] bool EqualFoldASCII(std::string_view a, std::string_view b);
// Splits at every occurrence of `sep`; empty items are kept ("" gives one empty item).
[[nodiscard]] std::vector<std::string> Split(std::string_view s, char sep);

// "host:port" or "[v6-address]:port" split into the host (brackets removed; may be empty) and a
// port from 0 to 65535; none when the text has no port, a bad one, or an unbracketed IPv6
// address.
[[nodiscard]] std::optional<std::pair<std::string, int>> SplitHostPort(std::string_view addr);
// The reverse of SplitHostPort: "host:port", the host in brackets when it holds a colon (IPv6).
[[nodiscard]] std::string JoinHostPort(std::string_view host, int port);

}  // namespace hushgate::base
