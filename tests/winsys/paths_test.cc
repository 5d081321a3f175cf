#include "winsys/paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "state/settings.h"
#include "winsys/internal/vault.h"

namespace hushgate::winsys {
namespace {

TEST(DefaultPaths, ProgramAndDataFoldersFromTheEnvironment) {
  fakewin::PC pc;
  pc.SetEnv("ProgramFiles", "/pf");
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
  pc.SetEnv("ProgramFiles", "");
  pc.SetEnv("ProgramData", "");
  const Paths p = DefaultPaths(pc.System().Proc);
  EXPECT_EQ(p.InstallDir, JoinPath("C:\\Program Files", {"Hushgate"}));
  EXPECT_EQ(p.DataDir, JoinPath("C:\\ProgramData", {"Hushgate"}));
  EXPECT_TRUE(p.InstallDir.starts_with("C:\\Program Files"));
}

TEST(JoinPath, CleansTheResult) {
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
  EXPECT_FALSE(back->LockSig.empty());
}

TEST(IsAdmin, FollowsTheProcessToken) {
  fakewin::PC pc;
  EXPECT_FALSE(IsAdmin(pc.System()));
  pc.SetElevated(true);
  EXPECT_TRUE(IsAdmin(pc.System()));
}

}  // namespace
}  // namespace hushgate::winsys
