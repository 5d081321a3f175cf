// Small string helpers shared by the modules (ASCII only; names are bytes here).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hushgate::base {

// Whether c is a blank, tab, carriage return, line feed, vertical tab or form feed.
[[nodiscard]] constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

[[nodiscard]] std::string_view TrimSpace(std::string_view s);
[[nodiscard]] std::string ToLowerASCII(std::string_view s);
// Splits at every occurrence of `sep`; empty items are kept ("" gives one empty item).
[[nodiscard]] std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace hushgate::base
