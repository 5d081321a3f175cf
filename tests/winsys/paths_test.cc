/*
 * These tests check where the program keeps its files and how its settings are stored. Folder
 * paths come from environment variables with fixed Windows defaults. The store tests save settings
 * on a simulated PC, look for their registry copy and run two stores on one file from two threads
 * to show that updates wait for each other. A last test ties the administrator check to the
 * process's elevation.
 */
#include "winsys/paths.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "state/settings.h"
#include "winsys/internal/vault.h"

namespace hushgate::winsys {
namespace {

TEST(DefaultPaths, ProgramAndDataFoldersFromTheEnvironment) {
  fakewin::PC pc;
  pc.SetEnv("ProgramFiles", "/pf");
  // The slash at the end must not be doubled in the paths built from it.
  pc.SetEnv("ProgramData", "/pd/");
  const Paths p = DefaultPaths(pc.System().Proc);
  EXPECT_EQ(p, (Paths{.InstallDir = "/pf/Hushgate",
                      .DataDir = "/pd/Hushgate",
                      .Exe = "/pf/Hushgate/HushgateService.exe",
                      .UIExe = "/pf/Hushgate/Hushgate.exe",
                      .StatePath = "/pd/Hushgate/state.json",
                      .LogPath = "/pd/Hushgate/hushgate.log",
                      .RescueScript = "/pf/Hushgate/rescue.ps1",
                      .RescueJSON = "/pd/Hushgate/rescue.json",
                      .GuardExe = "/pd/Hushgate/guard/HushgateGuard.exe"}));
}

TEST(DefaultPaths, UnsetVariablesGiveTheWindowsDefaults) {
  fakewin::PC pc;
  // Empty is treated like unset, so the paths never start at the root by accident.
  pc.SetEnv("ProgramFiles", "");
  pc.SetEnv("ProgramData", "");
  const Paths p = DefaultPaths(pc.System().Proc);
  EXPECT_EQ(p.InstallDir, JoinPath("C:\\Program Files", {"Hushgate"}));
  EXPECT_EQ(p.DataDir, JoinPath("C:\\ProgramData", {"Hushgate"}));
  EXPECT_TRUE(p.InstallDir.starts_with("C:\\Program Files"));
}

TEST(JoinPath, CleansTheResult) {
  // ".." takes b away and "./" disappears: /a/b/../c/./d becomes /a/c/d.
  EXPECT_EQ(JoinPath("/a/b/", {"..", "c", "./d"}), "/a/c/d");
}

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
  // The test never sets a signature, so a filled one shows that the store added it.
  EXPECT_FALSE(back->LockSig.empty());
}

// The installer clears its mark while the service it started runs an enforcement pass: two
// stores of one file, as in two processes. The pass loaded before the clear and saves after
// it; the clear must wait for it instead of being overwritten.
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

  // These fix the order: loaded tells that the first update holds its settings, and go keeps it
  // there until the test lets it finish.
  std::promise<void> loaded, go;
  std::thread pass([&] {
    EXPECT_TRUE((*service)->Update([&](state::Settings& st) -> base::Status {
      // A promise can be set only once, so the update must call this function exactly once; a
      // second call would throw.
      loaded.set_value();
      go.get_future().wait();
      st.TamperCount = 1;
      return {};
    }));
  });
  loaded.get_future().wait();
  std::atomic<bool> cleared{false};
  std::thread clear([&] {
    EXPECT_TRUE((*installer)->Update([](state::Settings& st) -> base::Status {
      st.InstallPendingSince = {};
      return {};
    }));
    cleared = true;
  });
  // Gives a wrongly unblocked second update time to finish. With working locking the length does
  // not matter.
  std::this_thread::sleep_for(std::chrono::milliseconds{200});
  // Deliberately not a fatal assertion: returning here would destroy two threads that are not
  // joined, which ends the process.
  EXPECT_FALSE(cleared) << "the second update ran inside the first";
  // Must come before the joins, since both threads are waiting for it.
  go.set_value();
  pass.join();
  clear.join();

  auto back = (*installer)->Load();
  ASSERT_TRUE(back) << back.error().Text();
  // Both changes have to survive: the cleared mark and the count from the pass.
  EXPECT_TRUE(back->InstallPendingSince.IsZero());
  EXPECT_EQ(back->TamperCount, 1);
}

TEST(IsAdmin, FollowsTheProcessToken) {
  fakewin::PC pc;
  EXPECT_FALSE(IsAdmin(pc.System()));
  pc.SetElevated(true);
  EXPECT_TRUE(IsAdmin(pc.System()));
}

}  // namespace
}  // namespace hushgate::winsys
