#include "state/store.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "os/files.h"
#include "support/diskfile/diskfile.h"

namespace hushgate::state {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// A vault in memory: a key, a copy, and a count of writes; can be told to fail writes.
class MemVault final : public Vault {
 public:
  std::optional<std::string> Key() override {
    std::lock_guard l(mu_);
    return key;
  }
  std::optional<std::string> Read() override {
    std::lock_guard l(mu_);
    return copy;
  }
  base::Status Write(std::string_view bytes) override {
    std::lock_guard l(mu_);
    ++writes;
    if (failWrites) {
      return base::Fail(base::Error("vault: write refused"));
    }
    copy = std::string(bytes);
    return {};
  }

  bool Intact() override {
    std::lock_guard l(mu_);
    return intact;
  }
  bool MadeKey() override {
    std::lock_guard l(mu_);
    return made;
  }

  std::mutex mu_;
  std::optional<std::string> key = std::string("0123456789abcdef0123456789abcdef");
  std::optional<std::string> copy;
  int writes = 0;
  bool failWrites = false;
  bool intact = true;  // the stored key is the one Key gives
  bool made = false;   // Key made the key: none was stored
};

const base::Time kNow = base::Time::Unix(1'767'225'600);

using testsupport::ReadAll;
void writeAll(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Settings installed(base::Time when) {
  Settings s;
  s.Installed = true;
  s.InstalledAt = when;
  s.ExeHash = "00ff";
  lock::State l;
  l.TermEndsAt = when.Add(hours{24 * 7});
  l.TermMinutes = 7 * 24 * 60;
  s.Lock = l;
  s.UserBlocks = {{"example.test", when}};
  return s;
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hushgate-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = dir_ / "data" / "state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A store on the real disk; `replace` may stand in for the move.
  std::unique_ptr<Store> makeStore(
      Vault* vault,
      std::function<base::Status(const std::string&, const std::string&)> replace = nullptr,
      std::function<base::Status(const std::string&, std::string_view)> write = nullptr) {
    Disk disk;
    disk.WriteSynced = write ? std::move(write) : [this](const std::string& p, std::string_view b) {
      return files_->WriteSynced(p, b);
    };
    disk.Replace =
        replace ? std::move(replace) : [this](const std::string& from, const std::string& to) {
          return files_->Replace(from, to);
        };
    return std::make_unique<Store>(
        path_.string(), StoreOptions{.Vault = vault,
                                     .Disk = std::move(disk),
                                     .Sleep = [this](base::Duration d) { sleeps_.push_back(d); },
                                     .Now = [] { return kNow; }});
  }

  std::unique_ptr<os::Files> files_ = os::NewFiles();
  fs::path dir_, path_;
  std::vector<base::Duration> sleeps_;
};

TEST_F(StoreTest, DeletedFileComesBackFromTheVaultUncounted) {
  MemVault vault;
  auto store = makeStore(&vault);
  const Settings s = installed(kNow);
  ASSERT_TRUE(store->Save(s));
  const std::string bytes = ReadAll(path_);
  fs::remove(path_);

  auto loaded = store->Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->TamperCount, 0);
  EXPECT_EQ(loaded->Lock, s.Lock);
  EXPECT_EQ(ReadAll(path_), bytes);
}

TEST_F(StoreTest, TamperedFileComesBackFromTheVaultCounted) {
  struct Case {
    std::string_view name;
    std::function<std::string(std::string)> edit;
  };
  const Case cases[] = {
      {"a byte of the lock changed",
       [](std::string b) {
         b.replace(b.find("\"termMinutes\": 10080"), 20, "\"termMinutes\": 10081");
         return b;
       }},
      {"signature removed",
       [](std::string b) {
         const auto at = b.find("\"lockSig\"");
         b.erase(at, b.find('\n', at) - at + 3);  // the line and the indent of the next
         return b;
       }},
      {"not JSON any more", [](std::string) { return std::string("{ oops"); }},
      {"emptied", [](std::string) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemVault vault;
    auto store = makeStore(&vault);
    const Settings s = installed(kNow);
    ASSERT_TRUE(store->Save(s));
    writeAll(path_, c.edit(ReadAll(path_)));

    auto loaded = store->Load();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->Lock, s.Lock);
    EXPECT_EQ(loaded->TamperCount, 1);
    EXPECT_EQ(loaded->LastTamperWhat, "lock file");
    EXPECT_EQ(loaded->LastTamperAt, kNow);
    // Restored on disk too: the next load finds nothing to count.
    auto again = store->Load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->TamperCount, 1);
    EXPECT_EQ(ReadAll(path_), Encode(*again));
  }
}

TEST_F(StoreTest, OlderSignedFileComesBackCounted) {
  MemVault vault;
  auto store = makeStore(&vault);
  ASSERT_TRUE(store->Save(installed(kNow)));
  const std::string old = ReadAll(path_);
  ASSERT_TRUE(store->Update([](Settings& s) { return s.Lock->Extend(30, kNow); }));
  ASSERT_TRUE(store->Update([](Settings& s) { return s.Lock->Extend(1, kNow); }));
  const Settings current = *store->Load();

  writeAll(path_, old);  // validly signed, same installation, two saves behind
  auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Lock, current.Lock);
  EXPECT_EQ(loaded->TamperCount, 1);
  EXPECT_EQ(loaded->LastTamperWhat, "lock file");
  EXPECT_EQ(ReadAll(path_), Encode(*loaded));

  // One save behind looks exactly like a save that stopped after the vault write: the vault
  // still wins, and nothing is counted.
  const std::string oneBehind = ReadAll(path_);
  ASSERT_TRUE(store->Update([](Settings& s) { return s.Lock->Extend(2, kNow); }));
  const Settings newest = *store->Load();
  writeAll(path_, oneBehind);
  auto finished = store->Load();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->Lock, newest.Lock);
  EXPECT_NE(finished->Lock, loaded->Lock);
  EXPECT_EQ(finished->TamperCount, 1);
}

TEST_F(StoreTest, FileKeptFromAnEarlierInstallationNeverReplacesTheLock) {
  // Installed once with the PC clock at 2099 and one's own partner password; the file kept,
  // protection removed, the real lock installed, and the kept file copied back.
  const base::Time y2099 = base::ParseRFC3339("2099-01-01T00:00:00Z").value();
  struct Case {
    std::string_view name;
    bool realStartsFromKeptRecord;  // the installer began from the record it found
  };
  const Case cases[] = {{"real install from an empty record", false},
                        {"real install from the kept record put back after removal", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    MemVault vault;
    auto store = makeStore(&vault);
    Settings own = installed(y2099);
    own.Lock->PartnerHash =
        "argon2id$b3duc2FsdG93bnNhbHQ$b3duIHBhc3N3b3JkIGtleSBvd24gcGFzc3dvcmQga2V5";
    own.Lock->TermMinutes = 24 * 60;
    own.Lock->TermEndsAt = y2099.Add(hours{24});
    ASSERT_TRUE(store->Save(own));
    const std::string firstOwn = ReadAll(path_);
    ASSERT_TRUE(store->Update([](Settings& s) {
      ++s.UninstallTries;
      return base::Status{};
    }));
    const std::string kept = ReadAll(path_);

    ASSERT_TRUE(store->Save(Settings{}));  // removal
    Settings real = installed(kNow);
    real.Lock->TermMinutes = 365 * 24 * 60;
    real.Lock->TermEndsAt = kNow.Add(hours{365 * 24});
    if (c.realStartsFromKeptRecord) {
      writeAll(path_, firstOwn);
      auto found = store->Load();
      ASSERT_TRUE(found);
      ASSERT_TRUE(found->Installed);
      Settings fromFound = *found;
      fromFound.InstalledAt = real.InstalledAt;
      fromFound.Lock = real.Lock;
      real = fromFound;
    }
    ASSERT_TRUE(store->Save(real));

    writeAll(path_, kept);
    auto loaded = store->Load();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->Lock, real.Lock);
    EXPECT_EQ(loaded->InstalledAt, kNow);
    EXPECT_EQ(loaded->TamperCount, 1);
    EXPECT_EQ(loaded->LastTamperWhat, "lock file");
    EXPECT_EQ(ReadAll(path_), Encode(*loaded));
    auto again = store->Load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->TamperCount, 1);
  }
}

TEST_F(StoreTest, ReinstallRemovalAndVaultRestoreStillWork) {
  MemVault vault;
  auto store = makeStore(&vault);
  ASSERT_TRUE(store->Save(installed(kNow)));
  const std::string firstID = store->Load()->InstallID;
  EXPECT_EQ(firstID.size(), 32u);

  ASSERT_TRUE(store->Save(Settings{}));  // removal, then the data folder goes
  fs::remove_all(path_.parent_path());
  auto removed = store->Load();
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->Installed);
  EXPECT_EQ(removed->TamperCount, 0);

  const Settings again = installed(kNow.Add(hours{2}));
  ASSERT_TRUE(store->Save(again));
  auto reinstalled = store->Load();
  ASSERT_TRUE(reinstalled);
  EXPECT_EQ(reinstalled->Lock, again.Lock);
  EXPECT_EQ(reinstalled->TamperCount, 0);
  EXPECT_NE(reinstalled->InstallID, firstID);

  fs::remove(path_);  // restore from the vault, uncounted
  auto restored = store->Load();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->Lock, again.Lock);
  EXPECT_EQ(restored->TamperCount, 0);
  EXPECT_EQ(ReadAll(path_), *vault.copy);
}

TEST_F(StoreTest, SaveStoppedAfterTheVaultWriteFinishesAtTheNextLoadUncounted) {
  using Replace = std::function<base::Status(const std::string&, const std::string&)>;
  using Write = std::function<base::Status(const std::string&, std::string_view)>;
  const auto refuse = [](std::string_view what) {
    return base::Status(base::Fail(base::Error(std::string(what))));
  };
  struct Case {
    std::string_view name;
    Replace replace;
    Write write;
  };
  const Case cases[] = {
      {"a reader holds the file through every retry",
       [&](const std::string&, const std::string&) { return refuse("sharing violation"); },
       nullptr},
      {"disk full while writing the temporary file", nullptr,
       [&](const std::string& p, std::string_view b) {
         writeAll(p, b.substr(0, b.size() / 2));
         return refuse("disk full");
       }},
      {"power cut between the vault and the file", nullptr,
       [&](const std::string&, std::string_view) { return refuse("power lost"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    MemVault vault;
    auto good = makeStore(&vault);
    ASSERT_TRUE(good->Save(installed(kNow)));
    const std::string before = ReadAll(path_);

    auto failing = makeStore(&vault, c.replace, c.write);
    Settings changed;
    const base::Status st = failing->Update([&](Settings& s) {
      ++s.UninstallTries;
      auto extended = s.Lock->Extend(30, kNow);
      changed = s;
      return extended;
    });
    ASSERT_FALSE(st);
    ASSERT_EQ(ReadAll(path_), before);  // the file still holds the save before

    auto loaded = good->Load();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->TamperCount, 0);
    EXPECT_EQ(loaded->Lock, changed.Lock);
    EXPECT_EQ(loaded->UninstallTries, 1);
    EXPECT_EQ(ReadAll(path_), *vault.copy);
    auto again = good->Load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->TamperCount, 0);
  }
}

TEST_F(StoreTest, RecordsSavedWithoutTheirIdentityContinueTheInstallation) {
  MemVault vault;
  auto store = makeStore(&vault);
  Settings s = installed(kNow);  // built by the caller each time: no signature, no identity
  ASSERT_TRUE(store->Save(s));
  const Settings first = *store->Load();

  s.BlockedToday = 4;  // outside the signed part: same identity, same count, same signature
  ASSERT_TRUE(store->Save(s));
  const Settings same = *store->Load();
  EXPECT_EQ(same.InstallID, first.InstallID);
  EXPECT_EQ(same.SaveSeq, first.SaveSeq);
  EXPECT_EQ(same.LockSig, first.LockSig);

  s.ExeHash = "11";
  ASSERT_TRUE(store->Save(s));
  const Settings next = *store->Load();
  EXPECT_EQ(next.InstallID, first.InstallID);
  EXPECT_EQ(next.SaveSeq, first.SaveSeq + 1);

  // Such a save stopped after the vault write still finishes at the next load, uncounted.
  auto failing = makeStore(&vault, [](const std::string&, const std::string&) {
    return base::Status(base::Fail(base::Error("sharing violation")));
  });
  s.ExeHash = "22";
  ASSERT_FALSE(failing->Save(s));
  auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ExeHash, "22");
  EXPECT_EQ(loaded->TamperCount, 0);
  EXPECT_EQ(loaded->InstallID, first.InstallID);
}

TEST_F(StoreTest, EditOfAMemberThatGuardsProtectionOrItsEvidenceIsUndoneAndCounted) {
  struct Case {
    std::string_view name, key;
    nlohmann::ordered_json value;
  };
  const Case cases[] = {
      {"lease that ends at once", "leaseEndsAt", "2026-01-01T00:00:01Z"},
      {"development install", "dev", true},
      {"tamper count wiped", "tamperCount", 0},
      {"uninstall tries wiped", "uninstallTries", 0},
      {"bypass count wiped", "bypassCount", 0},
      {"install left pending", "installPendingSince", "2020-01-01T00:00:00Z"},
      {"protection marked paused", "pausedSince", "2026-01-01T00:00:00Z"},
      {"own blocks dropped", "userBlocks", nlohmann::ordered_json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    MemVault vault;
    auto store = makeStore(&vault);
    Settings s = installed(kNow);
    s.TamperCount = 2;
    s.UninstallTries = 3;
    s.BypassCount = 4;
    ASSERT_TRUE(store->Save(s));
    const Settings saved = *store->Load();

    auto j = nlohmann::ordered_json::parse(ReadAll(path_));
    j[std::string(c.key)] = c.value;
    writeAll(path_, j.dump(2));

    auto loaded = store->Load();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->TamperCount, 3);
    EXPECT_EQ(loaded->LastTamperWhat, "lock file");
    EXPECT_EQ(loaded->Tampers.at("lock file"), saved.Tampers.contains("lock file")
                                                   ? saved.Tampers.at("lock file") + 1
                                                   : 1);
    Settings want = saved;
    want.TamperCount = loaded->TamperCount;
    want.Tampers = loaded->Tampers;
    want.LastTamperAt = loaded->LastTamperAt;
    want.LastTamperWhat = loaded->LastTamperWhat;
    want.SaveSeq = loaded->SaveSeq;
    want.LockSig = loaded->LockSig;
    EXPECT_EQ(*loaded, want);
  }
}

TEST_F(StoreTest, FileSignedInTheFirstFormLoadsAndCannotBeUsedToGoBack) {
  MemVault vault;
  Settings old = installed(kNow);
  old.TamperCount = 2;
  old.LockSig = signV1(*vault.key, old);
  const std::string oldBytes = Encode(old);
  fs::create_directories(path_.parent_path());
  writeAll(path_, oldBytes);
  vault.copy = oldBytes;  // as the earlier program left them
  auto store = makeStore(&vault);

  auto loaded = store->Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->TamperCount, 2);
  EXPECT_EQ(loaded->Lock, old.Lock);
  EXPECT_EQ(loaded->LockSig, sign(*vault.key, *loaded));
  EXPECT_EQ(loaded->InstallID.size(), 32u);
  EXPECT_EQ(ReadAll(path_), *vault.copy);

  // The first form does not cover the tamper count; an old file with it wiped, put back over
  // the current form, is undone and counted.
  Settings wiped = old;
  wiped.TamperCount = 0;
  wiped.LockSig = signV1(*vault.key, wiped);
  ASSERT_EQ(wiped.LockSig, old.LockSig);
  writeAll(path_, Encode(wiped));
  auto back = store->Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TamperCount, 3);
  EXPECT_EQ(back->Lock, old.Lock);
  EXPECT_EQ(back->InstallID, loaded->InstallID);
}

TEST_F(StoreTest, ByteOrderMarkIsSkippedAndTheFileStillChecked) {
  MemVault vault;
  auto store = makeStore(&vault);
  const Settings s = installed(kNow);
  ASSERT_TRUE(store->Save(s));
  const std::string bytes = ReadAll(path_);
  const int writes = vault.writes;
  writeAll(path_, "\xEF\xBB\xBF" + bytes);

  auto loaded = store->Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->TamperCount, 0);
  EXPECT_EQ(loaded->Lock, s.Lock);
  EXPECT_EQ(vault.writes, writes);  // the copy already holds these bytes

  // Without a vault, too.
  auto plain = makeStore(nullptr);
  auto read = plain->Load();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Lock, s.Lock);
}

// The store reads a file exactly as Decode does, however many marks it starts with.
TEST_F(StoreTest, LoadsWhatDecodeReadsWhateverTheByteOrderMarks) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string body = R"({"dev": true, "listSeq": 3})";
  const std::string files[] = {body, mark + body, mark + mark + body, mark + mark + mark + body,
                               mark + " " + mark + body};
  auto store = makeStore(nullptr);
  fs::create_directories(path_.parent_path());
  for (const std::string& bytes : files) {
    SCOPED_TRACE(bytes.size());
    writeAll(path_, bytes);
    const auto decoded = Decode(bytes);
    const auto loaded = store->Load();
    ASSERT_EQ(loaded.has_value(), decoded.has_value());
    if (loaded) {
      EXPECT_EQ(*loaded, *decoded);
      EXPECT_EQ(loaded->ListSeq, 3);
    }
  }
}

TEST_F(StoreTest, WithoutAVaultTheFileIsPlainJSON) {
  auto store = makeStore(nullptr);
  auto empty = store->Load();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Settings{});
  EXPECT_FALSE(fs::exists(path_));  // nothing written for a missing file

  Settings s = installed(kNow);
  ASSERT_TRUE(store->Save(s));
  const std::string bytes = ReadAll(path_);
  EXPECT_EQ(bytes, Encode(s));
  EXPECT_EQ(bytes.find("lockSig"), std::string::npos);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, s);

  writeAll(path_, "not json");
  EXPECT_FALSE(store->Load());
}

TEST_F(StoreTest, VaultWithoutKeyNeitherSignsNorChecks) {
  MemVault vault;
  vault.key.reset();
  auto store = makeStore(&vault);
  ASSERT_TRUE(store->Save(installed(kNow)));
  EXPECT_EQ(ReadAll(path_).find("lockSig"), std::string::npos);
  EXPECT_EQ(vault.writes, 0);
}

// Deleting the vault and writing an unsigned file once made the file first-run data, signed
// and used, whatever lock it held. Only a PC where nothing was ever signed adopts one uncounted.
TEST_F(StoreTest, UnsignedFileIsAdoptedUncountedOnlyWhereNothingWasEverSigned) {
  struct Case {
    const char* name;
    bool made;                  // the vault made its key just now
    bool copySignedElsewhere;   // the vault holds a copy signed with another key
    bool fileCarriesSignature;  // the file has a lockSig that does not verify
    bool installed;
    bool counted;
  };
  const Case cases[] = {
      {"first run: the vault made its key", true, false, false, true, false},
      {"a key was found", false, false, false, true, true},
      {"a copy signed with another key", true, true, false, true, true},
      {"a file carrying a signature", true, false, true, true, true},
      {"a record that protects nothing", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    MemVault vault;
    vault.made = c.made;
    Settings s = installed(kNow);
    s.Installed = c.installed;
    if (c.copySignedElsewhere) {
      Settings other = s;
      other.LockSig = sign(std::string(32, 'o'), other);
      vault.copy = Encode(other);
    }
    if (c.fileCarriesSignature) {
      s.LockSig = std::string(64, 'a');
    }
    fs::create_directories(path_.parent_path());
    writeAll(path_, Encode(s));
    auto store = makeStore(&vault);
    auto loaded = store->Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->TamperCount, c.counted ? 1 : 0);
    EXPECT_EQ(loaded->LastTamperWhat, c.counted ? TamperedVault : "");
    EXPECT_EQ(loaded->Lock, s.Lock);
    EXPECT_EQ(loaded->LockSig, sign(*vault.key, *loaded));
    EXPECT_EQ(vault.copy, ReadAll(path_));
  }
}

// The vault's copy deleted (or its key replaced) while the service held the key, then a file
// written whose lock ended an hour ago: the store signed it as first-run data, the lock open.
TEST_F(StoreTest, VaultTakenAwayWhileItsKeyIsHeldIsUndoneAndCounted) {
  Settings forged = installed(kNow);
  forged.Lock->TermEndsAt = kNow.Add(-hours{1});
  struct Case {
    const char* name;
    std::function<void(MemVault&)> tamper;
    bool forgeFile;
  };
  const Case cases[] = {
      {"copy deleted, unsigned file written", [](MemVault& v) { v.copy.reset(); }, true},
      {"copy deleted, file left", [](MemVault& v) { v.copy.reset(); }, false},
      {"copy made unreadable, unsigned file written", [](MemVault& v) { v.copy = "{"; }, true},
      {"key replaced beside the copy", [](MemVault& v) { v.intact = false; }, false},
      {"key replaced, unsigned file written", [](MemVault& v) { v.key = std::string(32, 'n'); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    MemVault vault;
    auto store = makeStore(&vault);
    const Settings good = installed(kNow);
    ASSERT_TRUE(store->Save(good));
    ASSERT_TRUE(store->Load());
    c.tamper(vault);
    if (c.forgeFile) {
      writeAll(path_, Encode(forged));
    }

    auto loaded = store->Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Lock, good.Lock);
    EXPECT_EQ(loaded->TamperCount, 1);
    EXPECT_EQ(loaded->LastTamperWhat, TamperedVault);
    EXPECT_EQ(vault.copy, ReadAll(path_));
    vault.intact = true;  // the save stored the key again
    auto again = store->Load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->TamperCount, 1);
    EXPECT_EQ(again->Lock->Phase(kNow).Phase, lock::Phase::Locked);
  }
}

TEST_F(StoreTest, UninstalledVaultCopyReplacesAMissingFileAndYieldsToAnUnsignedOne) {
  MemVault vault;
  auto store = makeStore(&vault);
  Settings removed;  // what removal saves
  ASSERT_TRUE(store->Save(removed));
  fs::remove(path_);
  auto back = store->Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TamperCount, 0);
  EXPECT_TRUE(fs::exists(path_));

  Settings fresh = installed(kNow);
  writeAll(path_, Encode(fresh));  // a new installation's first, unsigned file
  auto accepted = store->Load();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->Installed);
  EXPECT_EQ(accepted->TamperCount, 0);
}

TEST_F(StoreTest, FailedMoveNeverLeavesATruncatedFile) {
  auto good = makeStore(nullptr);
  const Settings before = installed(kNow);
  ASSERT_TRUE(good->Save(before));
  const std::string bytes = ReadAll(path_);

  int attempts = 0;
  auto store = makeStore(nullptr, [&](const std::string&, const std::string&) -> base::Status {
    ++attempts;
    return base::Fail(base::Error("move: sharing violation"));
  });
  Settings after = before;
  after.BlockedToday = 99;
  const base::Status st = store->Save(after);
  ASSERT_FALSE(st);
  EXPECT_EQ(attempts, ReplaceAttempts);
  EXPECT_EQ(sleeps_, std::vector<base::Duration>(ReplaceAttempts - 1, ReplacePause));
  EXPECT_EQ(ReadAll(path_), bytes);
  EXPECT_EQ(ReadAll(path_.string() + ".tmp"), Encode(after));
  auto loaded = good->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, before);
}

TEST_F(StoreTest, MoveIsRetriedUntilItSucceeds) {
  int attempts = 0;
  auto store = makeStore(nullptr, [&](const std::string& from, const std::string& to) {
    if (++attempts < 3) {
      return base::Status(base::Fail(base::Error("busy")));
    }
    return files_->Replace(from, to);
  });
  ASSERT_TRUE(store->Save(installed(kNow)));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(sleeps_.size(), 2u);
  EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
}

TEST_F(StoreTest, VaultWriteFailureDoesNotStopTheSave) {
  MemVault vault;
  vault.failWrites = true;
  auto store = makeStore(&vault);
  ASSERT_TRUE(store->Save(installed(kNow)));
  EXPECT_GT(vault.writes, 0);
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(StoreTest, FolderInPlaceOfTheFileIsAReadErrorNotAnException) {
  MemVault vault;
  auto store = makeStore(&vault);
  fs::create_directories(path_);

  base::Result<Settings> loaded = Settings{};
  ASSERT_NO_THROW(loaded = store->Load());
  EXPECT_FALSE(loaded);
}

TEST_F(StoreTest, UpdateSavesWhateverTheChangeReturnsAndStopsOnALoadError) {
  auto store = makeStore(nullptr);
  const base::Status st = store->Update([](Settings& s) -> base::Status {
    s.BlockedToday = 3;
    return base::Fail(base::Error("change refused"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "change refused");
  EXPECT_EQ(store->Load()->BlockedToday, 3);

  writeAll(path_, "{");
  bool called = false;
  EXPECT_FALSE(store->Update([&](Settings&) -> base::Status {
    called = true;
    return {};
  }));
  EXPECT_FALSE(called);
}

// Enforcement updates every few seconds and mostly changes nothing: such an update writes
// nothing, unless the file does not hold the record (deleted, or never written).
TEST_F(StoreTest, UpdateThatChangesNothingWritesNothingUnlessTheFileLacksTheRecord) {
  MemVault vault;
  int writes = 0;
  auto store = makeStore(&vault, nullptr, [&](const std::string& p, std::string_view b) {
    ++writes;
    return files_->WriteSynced(p, b);
  });
  const auto nothing = [](Settings&) -> base::Status { return {}; };

  ASSERT_TRUE(store->Update(nothing));  // no file yet: the empty record is written
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(fs::exists(path_));
  ASSERT_TRUE(store->Save(installed(kNow)));
  const int vaultWrites = vault.writes;
  writes = 0;
  ASSERT_TRUE(store->Update(nothing));
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(vault.writes, vaultWrites);

  ASSERT_TRUE(store->Update([](Settings& s) -> base::Status {
    s.BlockedToday = 2;
    return {};
  }));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(store->Load()->BlockedToday, 2);

  fs::remove(path_);  // put back from the vault by the load, without a second write
  writes = 0;
  ASSERT_TRUE(store->Update(nothing));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(store->Load()->BlockedToday, 2);
}

TEST_F(StoreTest, ConcurrentUpdatesNeverInterleave) {
  MemVault vault;
  auto store = makeStore(&vault);
  ASSERT_TRUE(store->Save(installed(kNow)));
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const base::Status st = store->Update([&](Settings& s) -> base::Status {
          if (inside.fetch_add(1) != 0) {
            overlapped = true;
          }
          ++s.BlockedToday;
          std::this_thread::yield();
          inside.fetch_sub(1);
          return {};
        });
        EXPECT_TRUE(st);
        (void)store->Load();  // plain loads may run between updates
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_FALSE(overlapped);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->BlockedToday, kThreads * kEach);
  EXPECT_EQ(loaded->TamperCount, 0);
}

}  // namespace
}  // namespace hushgate::state
