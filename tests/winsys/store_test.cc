#include "winsys/store.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "os/errors.h"
#include "state/settings.h"
#include "winsys/internal/vault.h"

namespace hushgate::winsys {
namespace {

TEST(NewStore, SavesThroughTheRegistryVault) {
  fakewin::PC pc;
  const Paths p = DefaultPaths(pc.System().Proc);
  std::filesystem::create_directories(p.DataDir);
  auto store = NewStore(p, pc.System());
  state::Settings s;
  s.Installed = true;
  ASSERT_TRUE((*store)->Save(s));
  EXPECT_TRUE(pc.M().Value(VaultKey, "state"));
  EXPECT_TRUE(pc.M().Value(VaultKey, "secret"));
  auto back = (*store)->Load();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->Installed);
  EXPECT_FALSE(back->LockSig.empty());
}

// The installer clears its mark while the service it started runs an enforcement pass: two
// stores of one file, as in two processes. The pass loaded before the clear and saves after
// it: the clear neither waits for the pass nor is overwritten by it; the pass's change is made
// again on the record the clear saved.
TEST(NewStore, UpdatesOfTwoStoresOnOneFileNeverLoseEachOther) {
  fakewin::PC pc;
  const Paths p = DefaultPaths(pc.System().Proc);
  std::filesystem::create_directories(p.DataDir);
  auto service = NewStore(p, pc.System());
  auto installer = NewStore(p, pc.System());
  state::Settings s;
  s.Installed = true;
  s.InstallPendingSince = base::Time::Unix(1'767'225'600);
  ASSERT_TRUE((*installer)->Save(s));

  int runs = 0;
  std::vector<bool> pendingSeen;
  ASSERT_TRUE((*service)->Update([&](state::Settings& st) -> base::Status {
    pendingSeen.push_back(!st.InstallPendingSince.IsZero());
    if (++runs == 1) {
      // The installer's clear lands while the pass runs its tools.
      EXPECT_TRUE((*installer)->Update([](state::Settings& in) -> base::Status {
        in.InstallPendingSince = {};
        return {};
      }));
    }
    ++st.TamperCount;
    return {};
  }));
  EXPECT_EQ(pendingSeen, (std::vector<bool>{true, false}));

  auto back = (*installer)->Load();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->InstallPendingSince.IsZero());
  EXPECT_EQ(back->TamperCount, 1);
}

// Someone holds the lock file for good (a handle opened before the folder was closed): an
// update still runs its change, its save waits LockWait at most and fails; released, the
// next update saves.
TEST(NewStore, AHeldLockFileDelaysASaveOnlyByTheBoundedWait) {
  fakewin::PC pc;
  const Paths p = DefaultPaths(pc.System().Proc);
  std::filesystem::create_directories(p.DataDir);
  auto store = NewStore(p, pc.System());
  state::Settings installed;
  installed.Installed = true;
  ASSERT_TRUE((*store)->Save(installed));
  auto held = pc.System().FS.Lock(p.StatePath + ".lock", base::Duration::zero());
  ASSERT_TRUE(held) << held.error().Text();

  const base::Time before = pc.Now();
  int changes = 0;
  const base::Status st = (*store)->Update([&](state::Settings& u) -> base::Status {
    ++changes;
    ++u.TamperCount;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), os::ErrInUse)) << st.error().Text();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(pc.LockTimeOuts(), 1);
  EXPECT_LE(pc.Now().Sub(before), state::LockWait);
  EXPECT_EQ((*store)->Load()->TamperCount, 0);

  held->reset();
  ASSERT_TRUE((*store)->Update([](state::Settings& u) -> base::Status {
    ++u.TamperCount;
    return {};
  }));
  EXPECT_EQ((*store)->Load()->TamperCount, 1);
}

}  // namespace
}  // namespace hushgate::winsys
