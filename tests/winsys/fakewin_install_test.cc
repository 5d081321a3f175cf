// The parts of the simulated Windows that installing needs: programs outside the System
// folder, the program's own path and elevated start, the hook of a service start, and the
// picture of the machine.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "fakewin/snapshot.h"
#include "os/errors.h"

namespace hushgate::fakewin {
namespace {

namespace fs = std::filesystem;

TEST(FakeWinPrograms, OutsideTheSystemFolderOnlyAnExistingFileStarts) {
  PC pc;
  pc.SetTool("mpcmdrun", [](std::span<const std::string>) { return os::Exit{0, ""}; });
  const fs::path scanner = pc.Root() / "Program Files" / "Windows Defender" / "MpCmdRun.exe";
  const std::vector<std::string> args = {"-Scan"};
  auto missing = pc.System().Run.Run(scanner.string(), args, std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), os::ErrNotFound)) << missing.error().Text();
  pc.WriteFile(scanner, "MZ");
  auto ran = pc.System().Run.Run(scanner.string(), args, std::chrono::seconds(5));
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(ran->Code, 0);
}

TEST(FakeWinProcess, ReportsItsProgramAndRecordsElevatedStarts) {
  PC pc;
  auto exe = pc.System().Proc.ExePath();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::is_regular_file(*exe));
  pc.OnRunElevated([](std::span<const std::string>) -> base::Result<int> {
    return base::Fail(base::WrapAs(base::Error(os::ErrAccessDenied),
                                   "start elevated: The operation was canceled by the user."));
  });
  const std::vector<std::string> args = {"install", "-elevated"};
  auto run = pc.System().Proc.RunElevated(args);
  ASSERT_FALSE(run);
  EXPECT_TRUE(base::Is(run.error(), os::ErrAccessDenied));
  EXPECT_EQ(pc.ElevatedRuns(), std::vector<std::vector<std::string>>{args});
}

TEST(FakeWinServices, StartHookRunsOnlyAfterAStartThatWorked) {
  PC pc;
  pc.SetElevated(true);
  std::vector<std::string> started;
  pc.AfterServiceStart([&](std::string_view name) { started.emplace_back(name); });
  auto scm = pc.System().Services.Connect({.Create = true});
  ASSERT_TRUE(scm);
  os::ServiceDefinition def;
  def.Name = "HushgateSvc";
  def.Config.Start = os::StartType::Auto;
  def.Config.CommandLine = "\"" + (pc.Root() / "missing.exe").string() + "\" service";
  auto svc = (*scm)->Create(def);
  ASSERT_TRUE(svc);
  EXPECT_FALSE((*svc)->Start());  // program missing: error 2, no hook
  EXPECT_TRUE(started.empty());
  pc.EditService("HushgateSvc", [&](FakeService& s) {
    s.Config.CommandLine = "\"" + pc.ExePath() + "\" service";
  });
  ASSERT_TRUE((*svc)->Start());
  EXPECT_EQ(started, std::vector<std::string>{"HushgateSvc"});
}

TEST(FakeWinSnapshot, ListsEveryObjectThatDiffers) {
  PC pc;
  pc.SetElevated(true);
  const Snapshot before = Snap(pc);
  ASSERT_TRUE(pc.System().Reg.CreateKey("SOFTWARE\\Hushgate"));
  ASSERT_TRUE(pc.System().Reg.SetString("SOFTWARE\\Hushgate", "x", "1"));
  pc.WriteFile(pc.HostsFile(), "changed");
  fs::remove(pc.ExePath());
  const std::vector<std::string> diff = Differences(before, Snap(pc));
  ASSERT_EQ(diff.size(), 5u);
  EXPECT_TRUE(diff[0].starts_with("- file Setup/HushgateService.exe: ")) << diff[0];
  EXPECT_TRUE(diff[1].starts_with("~ file Windows/System32/drivers/etc/hosts: ")) << diff[1];
  EXPECT_TRUE(diff[2].starts_with("+ key SOFTWARE: ")) << diff[2];
  EXPECT_TRUE(diff[3].starts_with("+ key SOFTWARE\\Hushgate: ")) << diff[3];
  EXPECT_EQ(diff[4], "+ value SOFTWARE\\Hushgate\\x: REG_SZ 1");
  EXPECT_EQ(Differences(Snap(pc), Snap(pc)), std::vector<std::string>{});
}

}  // namespace
}  // namespace hushgate::fakewin
