/*
 * Runs the vault against the system's own registry to show that keys, stored copies and flushes
 * behave there as they do on the simulated one. The vault works through a wrapper that passes each
 * call on and counts flushes, while the checks read the registry directly. The test deletes the
 * vault key at the start and all of SOFTWARE\Hushgate at the end, so it needs the rights to do so
 * and a PC where nothing else relies on that key.
 */
#include <gtest/gtest.h>

#include "os/registry.h"
#include "winsys/internal/vault.h"

namespace hushgate::winsys {
namespace {

// The real registry, counting the flushes asked of it.
class CountingRegistry final : public os::Registry {
 public:
  // Keeps only a reference, so the real registry must outlive the wrapper.
  explicit CountingRegistry(os::Registry& real) : real_(real) {}
  base::Status CreateKey(std::string_view k) override { return real_.CreateKey(k); }
  base::Status OpenKey(std::string_view k) override { return real_.OpenKey(k); }
  base::Status DeleteKey(std::string_view k) override { return real_.DeleteKey(k); }
  base::Result<std::string> GetBinary(std::string_view k, std::string_view n) override {
    return real_.GetBinary(k, n);
  }
  base::Status SetBinary(std::string_view k, std::string_view n, std::string_view b) override {
    return real_.SetBinary(k, n, b);
  }
  base::Result<std::string> GetString(std::string_view k, std::string_view n) override {
    return real_.GetString(k, n);
  }
  base::Status SetString(std::string_view k, std::string_view n, std::string_view v) override {
    return real_.SetString(k, n, v);
  }
  base::Result<std::uint32_t> GetDWord(std::string_view k, std::string_view n) override {
    return real_.GetDWord(k, n);
  }
  base::Status SetDWord(std::string_view k, std::string_view n, std::uint32_t v) override {
    return real_.SetDWord(k, n, v);
  }
  base::Status DeleteValue(std::string_view k, std::string_view n) override {
    return real_.DeleteValue(k, n);
  }
  base::Result<std::vector<std::string>> ListSubkeys(std::string_view k) override {
    return real_.ListSubkeys(k);
  }
  base::Result<std::vector<std::string>> ListValues(std::string_view k) override {
    return real_.ListValues(k);
  }
  base::Status Flush(std::string_view k) override {
    auto st = real_.Flush(k);
    // Counts only flushes that succeeded, so the checks below also show that Windows carried them
    // out.
    if (st) {
      ++flushed;
    }
    return st;
  }
  base::Status ApplySDDL(std::string_view k, std::string_view s) override {
    return real_.ApplySDDL(k, s);
  }

  int flushed = 0;

 private:
  os::Registry& real_;
};

TEST(RegVaultWin32, RoundTripThroughTheSystemRegistry) {
  auto real = os::NewRegistry();
  (void)real->DeleteKey(VaultKey);
  CountingRegistry reg(*real);
  regVault vault(reg);

  auto key = vault.Key();
  ASSERT_TRUE(key);
  ASSERT_TRUE(real->OpenKey(VaultKey));
  auto secret = real->GetBinary(VaultKey, "secret");
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_GE(secret->size(), MinKeyBytes);
  EXPECT_EQ(*secret, *key);

  // Indented over several lines, so the signature has to be found in spaced-out JSON, and the line
  // breaks have to come back unchanged.
  const std::string copy = "{\n  \"installed\": true,\n  \"lockSig\": \"0123abcd\"\n}";
  ASSERT_TRUE(vault.Write(copy));
  EXPECT_EQ(vault.Read(), copy);
  EXPECT_EQ(real->GetBinary(VaultKey, "state").value(), copy);
  EXPECT_EQ(reg.flushed, 1);
  ASSERT_TRUE(vault.Write(copy));
  // The signature is the same as before, so the second write adds no flush.
  EXPECT_EQ(reg.flushed, 1);

  // A second vault object (another process) finds the same key.
  regVault again(*real);
  EXPECT_EQ(again.Key(), key);

  // Comes last because the descriptor leaves access to the system account alone: from here on a
  // test run under another account could no longer read the vault.
  const base::Status protect = protectVaultKey(*real);
  EXPECT_TRUE(protect) << protect.error().Text();
  (void)real->DeleteKey("SOFTWARE\\Hushgate");
}

}  // namespace
}  // namespace hushgate::winsys
