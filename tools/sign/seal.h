// The publisher's half of the signed documents: Ed25519 key pairs and sealing a payload into
// an envelope that release::Open accepts. Shared by the signing tool and the tests, which sign
// with a key made for each run.
//
// Thread safety: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/release.h"

namespace hushgate::sign {

using SecretKey = std::array<std::uint8_t, 64>;  // libsodium's form: seed then public key

struct KeyPair {
  release::PublicKey Public{};
  SecretKey Secret{};
};

// A fresh key pair from the system's random source.
[[nodiscard]] base::Result<KeyPair> NewKeyPair();
// The key pair of a 32-byte seed given as 64 hexadecimal digits (the secret key file's form;
// blanks and line ends around it are ignored).
[[nodiscard]] base::Result<KeyPair> KeyPairFromSeed(std::string_view hex);
// A public key given as 64 hexadecimal digits.
[[nodiscard]] base::Result<release::PublicKey> PublicKeyFromHex(std::string_view hex);
// The seed of a key pair as 64 hexadecimal digits.
[[nodiscard]] std::string SeedHex(const KeyPair& kp);
// The public half of a secret key.
[[nodiscard]] release::PublicKey PublicOf(const SecretKey& secret);

// The envelope text of `payload` as a document of `kind`, signed with key number `keyID`.
[[nodiscard]] std::string Seal(std::string_view kind, int keyID, std::string_view payload,
                               const SecretKey& secret);

// Lower-case hexadecimal digits of bytes.
[[nodiscard]] std::string Hex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
[[nodiscard]] std::string Hex(const std::array<std::uint8_t, N>& bytes) {
  return Hex(bytes.data(), N);
}

}  // namespace hushgate::sign
