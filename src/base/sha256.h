// SHA-256 (libsodium) given as the lower-case hex text the program stores and compares.
// Thread safety: a SHA256 is used by one thread at a time; SHA256Hex keeps no state.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace hushgate::base {

// The digest of bytes fed in pieces.
class SHA256 {
 public:
  SHA256();
  void Add(std::string_view bytes);
  // The digest of everything added, as 64 lower-case hex digits. Call once, after the last Add.
  [[nodiscard]] std::string Hex();

 private:
  crypto_hash_sha256_state state_;
};

// The digest of `bytes`, as 64 lower-case hex digits.
[[nodiscard]] std::string SHA256Hex(std::string_view bytes);

}  // namespace hushgate::base
