#include "winsys/internal/vault.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

namespace hushgate::winsys {
namespace {

constexpr std::string_view kSecret = "secret";
constexpr std::string_view kState = "state";
constexpr std::size_t kNewKeyBytes = 32;

// The member "lockSig" of a settings copy, or empty.
std::string lockSigOf(std::string_view bytes) {
  const auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object()) {
    return {};
  }
  const auto it = j.find("lockSig");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> regVault::Key() {
  // Held across the registry calls on purpose: two threads must not each store a fresh key.
  // The slow path runs once per process.
  std::lock_guard lock(mu_);
  if (key_) {
    return key_;
  }
  const auto usable = [this]() -> std::optional<std::string> {
    auto secret = reg_.GetBinary(VaultKey, kSecret);
    if (secret && secret->size() >= MinKeyBytes) {
      return std::move(*secret);
    }
    return std::nullopt;
  };
  if (auto found = usable()) {
    key_ = std::move(found);
    return key_;
  }
  if (!reg_.CreateKey(VaultKey)) {
    return std::nullopt;
  }
  if (auto found = usable()) {
    key_ = std::move(found);
    return key_;
  }
  if (sodium_init() < 0) {
    return std::nullopt;
  }
  std::string fresh(kNewKeyBytes, '\0');
  randombytes_buf(fresh.data(), fresh.size());
  if (!reg_.SetBinary(VaultKey, kSecret, fresh)) {
    return std::nullopt;
  }
  key_ = std::move(fresh);
  made_ = true;
  return key_;
}

bool regVault::Intact() {
  std::optional<std::string> held;
  {
    std::lock_guard lock(mu_);
    held = key_;
  }
  if (!held) {
    return true;
  }
  auto stored = reg_.GetBinary(VaultKey, kSecret);
  return stored && *stored == *held;
}

bool regVault::MadeKey() {
  std::lock_guard lock(mu_);
  return made_;
}

std::optional<std::string> regVault::Read() {
  auto copy = reg_.GetBinary(VaultKey, kState);
  if (!copy) {
    return std::nullopt;
  }
  return std::move(*copy);
}

base::Status regVault::Write(std::string_view bytes) {
  // The key itself may have gone with the copy: created again, as the system account's own.
  if (auto st = reg_.CreateKey(VaultKey); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "vault"));
  }
  if (auto st = reg_.SetBinary(VaultKey, kState, bytes); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "vault"));
  }
  bool putBack = false;
  if (!Intact()) {
    std::optional<std::string> held;
    {
      std::lock_guard lock(mu_);
      held = key_;
    }
    if (held && reg_.SetBinary(VaultKey, kSecret, *held)) {
      putBack = true;
    }
  }
  const std::string sig = lockSigOf(bytes);
  {
    std::lock_guard lock(mu_);
    if (!putBack && (sig.empty() || sig == flushedSig_)) {
      return {};
    }
  }
  // Only a changed critical part is worth the cost of writing the hive to disk now.
  if (!reg_.Flush(VaultKey)) {
    return {};
  }
  std::lock_guard lock(mu_);
  flushedSig_ = sig;
  return {};
}

base::Status protectVaultKey(os::Registry& reg) {
  if (auto open = reg.OpenKey(VaultKey); !open) {
    if (base::Is(open.error(), os::ErrNotFound)) {
      return {};
    }
    return base::Fail(base::Wrap(std::move(open.error()), "protect vault"));
  }
  if (auto st = reg.ApplySDDL(VaultKey, VaultSDDL); !st) {
    return base::Fail(base::Wrap(std::move(st.error()), "protect vault"));
  }
  return {};
}

}  // namespace hushgate::winsys
