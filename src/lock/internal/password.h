// The partner-password hash of the lock. Internal to lock (and its tests).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hushgate::lock {

// Password hashing with Argon2id (3 passes, 64 MiB, 2 lanes, 32 bytes, 16-byte random salt),
// encoded "argon2id$<salt>$<key>" in unpadded standard base64.
[[nodiscard]] base::Result<std::string> hashPassword(std::string_view password);
// The Argon2id key of `password` with `salt` and the fixed parameters, `keyLen` bytes long.
[[nodiscard]] base::Result<std::string> deriveKey(std::string_view password, std::string_view salt,
                                                  std::size_t keyLen);
// Whether `password` matches `encoded`; an unreadable `encoded` matches nothing.
[[nodiscard]] bool verifyPassword(std::string_view encoded, std::string_view password);

}  // namespace hushgate::lock
