#include "state/store.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "os/files.h"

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

  std::mutex mu_;
  std::optional<std::string> key = std::string("0123456789abcdef0123456789abcdef");
  std::optional<std::string> copy;
  int writes = 0;
  bool failWrites = false;
};

const base::Time kNow = base::Time::Unix(1'767'225'600);

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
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
      std::function<base::Status(const std::string&, const std::string&)> replace = nullptr) {
    Disk disk;
    disk.WriteSynced = [this](const std::string& p, std::string_view b) {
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
  const std::string bytes = readAll(path_);
  fs::remove(path_);

  auto loaded = store->Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->TamperCount, 0);
  EXPECT_EQ(loaded->Lock, s.Lock);
  EXPECT_EQ(readAll(path_), bytes);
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
    writeAll(path_, c.edit(readAll(path_)));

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
    EXPECT_EQ(readAll(path_), Encode(*again));
  }
}

TEST_F(StoreTest, OlderSignedFileComesBackCountedUnlessFromALaterInstallation) {
  MemVault vault;
  auto store = makeStore(&vault);
  Settings first = installed(kNow);
  ASSERT_TRUE(store->Save(first));
  const std::string old = readAll(path_);
  Settings extended = first;
  ASSERT_TRUE(extended.Lock->Extend(30, kNow));
  ASSERT_TRUE(store->Save(extended));

  writeAll(path_, old);  // validly signed, same installation, other lock
  auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Lock, extended.Lock);
  EXPECT_EQ(loaded->TamperCount, 1);

  // A file of a later installation wins over the vault, and refreshes it.
  Settings later = installed(kNow.Add(hours{1}));
  ASSERT_TRUE(store->Save(later));
  const std::string laterBytes = readAll(path_);
  vault.copy = Encode(*loaded);
  auto kept = store->Load();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->InstalledAt, later.InstalledAt);
  EXPECT_EQ(kept->TamperCount, 0);
  EXPECT_EQ(vault.copy, laterBytes);
}

TEST_F(StoreTest, ByteOrderMarkIsSkippedAndTheFileStillChecked) {
  MemVault vault;
  auto store = makeStore(&vault);
  const Settings s = installed(kNow);
  ASSERT_TRUE(store->Save(s));
  const std::string bytes = readAll(path_);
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
  const std::string bytes = readAll(path_);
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
  EXPECT_EQ(readAll(path_).find("lockSig"), std::string::npos);
  EXPECT_EQ(vault.writes, 0);
}

TEST_F(StoreTest, UnsignedFileWithoutVaultCopyIsAcceptedAndSigned) {
  MemVault vault;
  const Settings s = installed(kNow);
  fs::create_directories(path_.parent_path());
  writeAll(path_, Encode(s));
  auto store = makeStore(&vault);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->TamperCount, 0);
  EXPECT_EQ(loaded->LockSig.size(), 64u);
  EXPECT_EQ(vault.copy, readAll(path_));
  EXPECT_NE(readAll(path_).find(loaded->LockSig), std::string::npos);
}

TEST_F(StoreTest, NewKeyMakesBothInvalidAndTheFileIsSignedAgain) {
  MemVault vault;
  auto store = makeStore(&vault);
  ASSERT_TRUE(store->Save(installed(kNow)));
  const std::string oldSig = store->Load()->LockSig;
  vault.key = std::string(32, 'n');

  auto loaded = store->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->TamperCount, 0);
  EXPECT_NE(loaded->LockSig, oldSig);
  EXPECT_EQ(loaded->LockSig, sign(*vault.key, *loaded));
  EXPECT_EQ(vault.copy, readAll(path_));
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
  const std::string bytes = readAll(path_);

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
  EXPECT_EQ(readAll(path_), bytes);
  EXPECT_EQ(readAll(path_.string() + ".tmp"), Encode(after));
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
