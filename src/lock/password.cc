#include "lock/internal/password.h"

#include <argon2.h>
#include <sodium.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace hushgate::lock {
namespace {

constexpr std::uint32_t argonTime = 3;
constexpr std::uint32_t argonMemory = 64 * 1024;  // KiB
constexpr std::uint32_t argonThreads = 2;
constexpr std::size_t argonKeyLen = 32;
constexpr std::size_t saltLen = 16;
constexpr int b64 = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;

std::string encode(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), b64), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), b64);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out(text.size() * 3 / 4 + 1, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, b64) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

base::Result<std::string> deriveKey(std::string_view password, std::string_view salt,
                                    std::size_t keyLen) {
  std::string key(keyLen, '\0');
  const int rc = argon2id_hash_raw(argonTime, argonMemory, argonThreads, password.data(),
                                   password.size(), salt.data(), salt.size(), key.data(), keyLen);
  if (rc != ARGON2_OK) {
    return base::Fail(base::Errorf("argon2id: {}", argon2_error_message(rc)));
  }
  return key;
}

base::Result<std::string> hashPassword(std::string_view password) {
  if (sodium_init() < 0) {
    return base::Fail(base::Error("random source: libsodium could not start"));
  }
  std::string salt(saltLen, '\0');
  randombytes_buf(salt.data(), salt.size());
  auto key = deriveKey(password, salt, argonKeyLen);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  return "argon2id$" + encode(salt) + "$" + encode(*key);
}

bool verifyPassword(std::string_view encoded, std::string_view password) {
  const std::vector<std::string> parts = base::Split(encoded, '$');
  if (parts.size() != 3 || parts[0] != "argon2id") {
    return false;
  }
  const auto salt = decode(parts[1]);
  const auto want = decode(parts[2]);
  if (!salt || !want || want->empty()) {
    return false;
  }
  const auto got = deriveKey(password, *salt, want->size());
  if (!got) {
    return false;
  }
  // Same length by construction; sodium_memcmp looks at every byte whatever differs.
  return sodium_memcmp(got->data(), want->data(), want->size()) == 0;
}

}  // namespace hushgate::lock
