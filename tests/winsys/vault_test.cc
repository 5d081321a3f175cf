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
  EXPECT_EQ(loaded->TamperCount, 0);
  EXPECT_EQ(secretOf(m).size(), 32u);
  EXPECT_EQ(loaded->LockSig, state::sign(secretOf(m), *loaded));
  // Both now verify with the new key: loading again changes nothing.
  auto again = s->Load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

}  // namespace
}  // namespace hushgate::winsys
