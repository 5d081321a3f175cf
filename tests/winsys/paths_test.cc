/*
 * Checks that DefaultPaths builds its paths from the simulated PC's ProgramFiles and ProgramData
 * variables, or from the usual Windows folders when these are empty, and that JoinPath cleans what
 * it joins.
 */
#include "winsys/paths.h"

#include <gtest/gtest.h>

#include "fakewin/pc.h"

namespace hushgate::winsys {
namespace {

TEST(DefaultPaths, ProgramAndDataFoldersFromTheEnvironment) {
  fakewin::PC pc;
  pc.SetEnv("ProgramFiles", "/pf");
  // The slash at the end must not be doubled: the folder below is /pd/Hushgate.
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
  // Holds whichever separator JoinPath puts before Hushgate.
  EXPECT_TRUE(p.InstallDir.starts_with("C:\\Program Files"));
}

TEST(JoinPath, CleansTheResult) {
  // The .. takes back b and ./d becomes d, so /a/c/d is left.
  EXPECT_EQ(JoinPath("/a/b/", {"..", "c", "./d"}), "/a/c/d");
}

}  // namespace
}  // namespace hushgate::winsys
