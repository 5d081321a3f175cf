// The registry vault of the settings store: the signing key and a copy of the settings file
// in binary values of HKLM\SOFTWARE\Hushgate\Vault, a key that only the local system account
// may open once protectVaultKey has run. The key is made on this machine at first use and
// never leaves it.
//
// Thread safety: a regVault may be used from any thread; it holds the key once read and the
// signature last flushed under its own lock. The registry it borrows must outlive it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/registry.h"
#include "state/store.h"

namespace hushgate::winsys {

inline constexpr std::string_view VaultKey = "SOFTWARE\\Hushgate\\Vault";
// Owner local system; protected access list; full access for local system only, inherited by
// subkeys.
inline constexpr std::string_view VaultSDDL = "O:SYD:P(A;CI;KA;;;SY)";
// A stored key shorter than this is replaced by a fresh one of 32 bytes.
inline constexpr std::size_t MinKeyBytes = 16;

class regVault final : public state::Vault {
 public:
  explicit regVault(os::Registry& reg) : reg_(reg) {}
  regVault(const regVault&) = delete;
  regVault& operator=(const regVault&) = delete;

  // The value "secret" when it holds at least MinKeyBytes; else a fresh random 32-byte key
  // stored there. Nothing when the key can be neither read nor stored.
  std::optional<std::string> Key() override;
  // The value "state", or nothing on any error.
  std::optional<std::string> Read() override;
  // Sets "state", and "secret" again to the key held when it went or changed; flushes the key
  // to disk when the copy's "lockSig" is new or the secret was put back.
  base::Status Write(std::string_view bytes) override;
  // Whether "secret" still holds the key held (true before any key is held).
  bool Intact() override;
  // Whether this vault stored the key it holds because none was there.
  bool MadeKey() override;

 private:
  os::Registry& reg_;
  std::mutex mu_;
  std::optional<std::string> key_;  // guarded by mu_
  bool made_ = false;               // guarded by mu_
  std::string flushedSig_;          // guarded by mu_
};

// Applies VaultSDDL to the vault key; success without doing anything when the key does not
// exist. Registry errors are returned.
[[nodiscard]] base::Status protectVaultKey(os::Registry& reg);

}  // namespace hushgate::winsys
