#include "base/sha256.h"

namespace hushgate::base {

SHA256::SHA256() {
  crypto_hash_sha256_init(&state_);
}

void SHA256::Add(std::string_view bytes) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

std::string SHA256::Hex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string SHA256Hex(std::string_view bytes) {
  SHA256 h;
  h.Add(bytes);
  return h.Hex();
}

}  // namespace hushgate::base
