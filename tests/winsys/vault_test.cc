#include "winsys/internal/vault.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fakewin/machine.h"
#include "os/files.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

std::string secretOf(fakewin::Machine& m) {
  auto v = m.Value(VaultKey, "secret");
  if (!v) {
    return {};
  }
  return std::get<fakewin::Binary>(*v).Bytes;
}

TEST(RegVault, MakesAKeyOnceAndKeepsIt) {
  fakewin::Machine m;
  regVault vault(m.Reg());
  auto key = vault.Key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(secretOf(m), *key);
  EXPECT_EQ(vault.Key(), key);

  // Another process finds the same key and stores none.
  const int sets = m.Count("SetBinary");
  regVault other(m.Reg());
  EXPECT_EQ(other.Key(), key);
  EXPECT_EQ(m.Count("SetBinary"), sets);
}

TEST(RegVault, ShortSecretIsReplacedAndUnwritableRegistryGivesNoKey) {
  fakewin::Machine m;
  ASSERT_TRUE(m.Reg().CreateKey(VaultKey));
  ASSERT_TRUE(m.Reg().SetBinary(VaultKey, "secret", std::string(15, 'x')));
  regVault vault(m.Reg());
  auto key = vault.Key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_NE(*key, std::string(15, 'x'));

  fakewin::Machine locked;
  locked.FailOn("CreateKey", "", base::Error("access denied"));
  regVault none(locked.Reg());
  EXPECT_FALSE(none.Key());
  EXPECT_FALSE(none.Read());
  EXPECT_FALSE(none.Write("{}"));
}

TEST(RegVault, FlushesOnlyWhenTheSignatureChanges) {
  fakewin::Machine m;
  ASSERT_TRUE(m.Reg().CreateKey(VaultKey));
  regVault vault(m.Reg());
  struct Step {
    std::string_view name, bytes;
    int flushes;  // total after the step
  };
  constexpr Step steps[] = {
      {"first signature", R"({"lockSig":"aa"})", 1},
      {"same signature, other bytes", R"({"lockSig":"aa","blockedToday":3})", 1},
      {"unsigned copy", R"({"installed":false})", 1},
      {"new signature", R"({"lockSig":"bb"})", 2},
      {"back to an older one", R"({"lockSig":"aa"})", 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(vault.Write(s.bytes));
    EXPECT_EQ(vault.Read(), std::string(s.bytes));
    EXPECT_EQ(m.Count("Flush"), s.flushes);
  }

  // A failed flush is tried again at the next write of the same signature.
  m.FailOn("Flush", "", base::Error("flush failed"));
  EXPECT_TRUE(vault.Write(R"({"lockSig":"cc"})"));
  m.ClearFailures();
  EXPECT_TRUE(vault.Write(R"({"lockSig":"cc"})"));
  EXPECT_EQ(m.Count("Flush"), 5);
}

TEST(ProtectVaultKey, AppliesTheDescriptorOnlyToAnExistingKey) {
  fakewin::Machine m;
  EXPECT_TRUE(protectVaultKey(m.Reg()));
  EXPECT_EQ(m.Count("ApplySDDL"), 0);

  ASSERT_TRUE(m.Reg().CreateKey(VaultKey));
  ASSERT_TRUE(protectVaultKey(m.Reg()));
  EXPECT_EQ(m.WithRegistry([](fakewin::RegKey& hklm) {
    return hklm.Subkeys["software"].Subkeys["HUSHGATE"].Subkeys["vault"].SDDL;
  }),
            "O:SYD:P(A;CI;KA;;;SY)");

  m.FailOn("ApplySDDL", "", base::Error("denied"));
  EXPECT_FALSE(protectVaultKey(m.Reg()));
}

class VaultStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / (std::string("hushgate-vault-") +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<state::Store> store(state::Vault& vault) {
    state::Disk disk;
    disk.WriteSynced = [this](const std::string& p, std::string_view b) {
      return files_->WriteSynced(p, b);
    };
    disk.Replace = [this](const std::string& from, const std::string& to) {
      return files_->Replace(from, to);
    };
    return std::make_unique<state::Store>(
        (dir_ / "state.json").string(),
        state::StoreOptions{.Vault = &vault, .Disk = std::move(disk), .Sleep = {}, .Now = {}});
  }

  std::unique_ptr<os::Files> files_ = os::NewFiles();
  fs::path dir_;
};

TEST_F(VaultStoreTest, SavesReachTheRegistryAndFlushOnlyForCriticalChanges) {
  fakewin::Machine m;
  regVault vault(m.Reg());
  auto s = store(vault);
  state::Settings settings;
  settings.Installed = true;
  settings.InstalledAt = base::Time::Unix(1'767'225'600);
  ASSERT_TRUE(s->Save(settings));
  EXPECT_EQ(m.Count("Flush"), 1);

  settings.BlockedToday = 4;  // outside the critical part: same signature
  ASSERT_TRUE(s->Save(settings));
  EXPECT_EQ(m.Count("Flush"), 1);
  std::ifstream in(dir_ / "state.json", std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(vault.Read(), file);

  settings.ExeHash = "ff";
  ASSERT_TRUE(s->Save(settings));
  EXPECT_EQ(m.Count("Flush"), 2);

  fs::remove(dir_ / "state.json");
  auto back = s->Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ExeHash, "ff");
  EXPECT_EQ(back->TamperCount, 0);
}

TEST_F(VaultStoreTest, ShortSecretMeansANewKeyAndTheFileSignedAgain) {
  fakewin::Machine m;
  {
    regVault vault(m.Reg());
    state::Settings settings;
    settings.Installed = true;
    ASSERT_TRUE(store(vault)->Save(settings));
  }
  ASSERT_TRUE(m.Reg().SetBinary(VaultKey, "secret", "short"));
  regVault vault(m.Reg());
  auto s = store(vault);
  auto loaded = s->Load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Installed);
  // Nothing survives to restore in a new process, but a copy signed with the old key says
  // this is no first run.
  EXPECT_EQ(loaded->TamperCount, 1);
  EXPECT_EQ(loaded->LastTamperWhat, state::TamperedVault);
  EXPECT_EQ(secretOf(m).size(), 32u);
  EXPECT_EQ(loaded->LockSig, state::sign(secretOf(m), *loaded));
  // Both now verify with the new key: loading again changes nothing.
  auto again = s->Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

// An administrator took the vault key, deleted it, and wrote a settings file whose lock had
// ended an hour ago: the service signed it as first-run data, and removal was allowed.
TEST_F(VaultStoreTest, VaultDeletedWhileTheServiceHoldsItsKeyIsPutBackAndCounted) {
  fakewin::Machine m;
  regVault vault(m.Reg());
  auto s = store(vault);
  const base::Time now = base::Time::Unix(1'767'225'600);
  state::Settings good;
  good.Installed = true;
  good.InstalledAt = now;
  lock::State l;
  l.TermMinutes = 7 * 24 * 60;
  l.TermEndsAt = now.Add(std::chrono::hours(7 * 24));
  good.Lock = l;
  ASSERT_TRUE(s->Save(good));
  const std::string key = secretOf(m);
  ASSERT_EQ(key.size(), 32u);

  struct Case {
    const char* name;
    std::function<void()> tamper;
  };
  const Case cases[] = {
      {"the whole key", [&] { ASSERT_TRUE(m.Reg().DeleteKey(VaultKey)); }},
      {"the copy", [&] { ASSERT_TRUE(m.Reg().DeleteValue(VaultKey, "state")); }},
      {"the secret", [&] { ASSERT_TRUE(m.Reg().DeleteValue(VaultKey, "secret")); }},
      {"the secret replaced",
       [&] { ASSERT_TRUE(m.Reg().SetBinary(VaultKey, "secret", std::string(32, 'x'))); }},
  };
  std::int64_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper();
    state::Settings forged = good;
    forged.Lock->TermEndsAt = now.Add(-std::chrono::hours(1));
    forged.LockSig.clear();
    std::ofstream(dir_ / "state.json", std::ios::binary | std::ios::trunc) << state::Encode(forged);

    auto loaded = s->Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Lock, good.Lock);
    EXPECT_EQ(loaded->TamperCount, ++count);
    EXPECT_EQ(loaded->LastTamperWhat, state::TamperedVault);
    EXPECT_EQ(secretOf(m), key) << "the key put back";
    std::ifstream in(dir_ / "state.json", std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(vault.Read(), file) << "the copy put back";

    // Another process (the watchdog) finds the key and the copy as they were.
    regVault other(m.Reg());
    auto seen = store(other)->Load();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Lock, good.Lock);
    EXPECT_EQ(seen->TamperCount, count);
    EXPECT_FALSE(other.MadeKey());
  }
}

}  // namespace
}  // namespace hushgate::winsys
