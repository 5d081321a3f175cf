// Hexadecimal text to fixed-size bytes, for keys and signatures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hushgate::base {

// Decodes exactly 2*N hexadecimal digits (either case) into `out`; false on any other text.
template <std::size_t N>
[[nodiscard]] bool DecodeHex(std::string_view hex, std::array<std::uint8_t, N>& out) {
  if (hex.size() != 2 * N) {
    return false;
  }
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace hushgate::base
