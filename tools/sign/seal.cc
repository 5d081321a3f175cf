#include "sign/seal.h"

#include <sodium.h>

#include <cstring>

#include "base/hex.h"
#include "base/strings.h"

namespace hushgate::sign {
namespace {

bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}


}  // namespace

base::Result<release::PublicKey> PublicKeyFromHex(std::string_view hex) {
  release::PublicKey key{};
  if (!base::DecodeHex(hex, key)) {
    return base::Fail(base::Error("not a public key: 64 hexadecimal digits expected"));
  }
  return key;
}

base::Result<KeyPair> NewKeyPair() {
  if (!ready()) {
    return base::Fail(base::Error("libsodium cannot start"));
  }
  KeyPair kp;
  crypto_sign_keypair(kp.Public.data(), kp.Secret.data());
  return kp;
}

base::Result<KeyPair> KeyPairFromSeed(std::string_view hex) {
  while (!hex.empty() && base::IsSpace(hex.back())) {
    hex.remove_suffix(1);
  }
  while (!hex.empty() && base::IsSpace(hex.front())) {
    hex.remove_prefix(1);
  }
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  const bool ok = base::DecodeHex(hex, seed);
  if (!ok) {
    return base::Fail(base::Error("not a secret key: 64 hexadecimal digits expected"));
  }
  if (!ready()) {
    return base::Fail(base::Error("libsodium cannot start"));
  }
  KeyPair kp;
  crypto_sign_seed_keypair(kp.Public.data(), kp.Secret.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  return kp;
}

std::string SeedHex(const KeyPair& kp) {
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
  crypto_sign_ed25519_sk_to_seed(seed.data(), kp.Secret.data());
  std::string out = Hex(seed);
  sodium_memzero(seed.data(), seed.size());
  return out;
}

release::PublicKey PublicOf(const SecretKey& secret) {
  release::PublicKey pub;
  crypto_sign_ed25519_sk_to_pk(pub.data(), secret.data());
  return pub;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string Seal(std::string_view kind, int keyID, std::string_view payload,
                 const SecretKey& secret) {
  (void)ready();
  const std::string msg = release::SignedMessage(kind, payload);
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size(), secret.data());
  release::Envelope env;
  env.Kind = std::string(kind);
  env.KeyID = keyID;
  env.Payload = std::string(payload);
  env.Sig = Hex(sig);
  return release::EncodeEnvelope(env);
}

}  // namespace hushgate::sign
