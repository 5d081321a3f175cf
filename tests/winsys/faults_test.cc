// Faults injected on the simulated Windows in the middle of setting protection up: what is
// left on the PC, what the checks then say, and what the next pass does about it.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fakewin/firewall.h"
#include "fakewin/pc.h"
#include "os/errors.h"
#include "state/settings.h"
#include "winsys/enforce.h"
#include "winsys/guard.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/firewall.h"
#include "winsys/internal/rescue.h"
#include "winsys/internal/tasks.h"
#include "winsys/run.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : p(DefaultPaths(pc.System().Proc)) {
    pc.SetElevated(true);  // the installer, an administrator
    pc.WriteFile(p.Exe, "MZ the service program");
    fs::create_directories(p.DataDir);
  }
  os::System& sys() { return pc.System(); }

  fakewin::PC pc;
  Paths p;
};

TEST_F(FaultTest, NetshFailingOnTheThirdOfSixRules) {
  // The modelled netsh, except that adding the third rule fails as netsh fails when the
  // firewall service is busy.
  const fakewin::Tool netsh = pc.ToolOf("netsh");
  ASSERT_TRUE(netsh);
  bool failing = true;
  pc.SetTool("netsh", [&](std::span<const std::string> args) {
    if (failing && args.size() > 4 && args[2] == "add" &&
        args[4] == "name=" + std::string(fwRuleNames[2])) {
      return os::Exit{1,
                      "An error occurred while attempting to contact the Windows Firewall "
                      "service. Make sure that the service is running and try your request "
                      "again.\r\n\r\n"};
    }
    return netsh(args);
  });

  const base::Status first = applyFirewall(sys(), {});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Text().starts_with("firewall rule " + std::string(fwRuleNames[2]) +
                                               ": netsh.exe "))
      << first.error().Text();
  // What is left: the two rules added before, nothing after the failure.
  auto rules = ourFirewallRules(sys().Reg);
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_TRUE(rules->contains(std::string(fwRuleNames[0])));
  EXPECT_TRUE(rules->contains(std::string(fwRuleNames[1])));
  // The check says so, with or without a remembered set (none is remembered after a failure).
  state::Settings s;
  EXPECT_FALSE(firewallOK(sys().Reg, nullptr));
  EXPECT_FALSE(firewallOK(sys().Reg, &s));
  EXPECT_TRUE(s.FirewallHash.empty());

  // The next pass, with netsh working again, replaces the two and adds the other four: six
  // rules, no doubles.
  failing = false;
  const base::Status next = applyFirewall(sys(), {});
  ASSERT_TRUE(next) << next.error().Text();
  rememberFirewall(sys().Reg, s);
  EXPECT_EQ(ourFirewallRules(sys().Reg)->size(), 6u);
  EXPECT_EQ(fakewin::FirewallStore(pc.M()).size(), 6u);
  EXPECT_TRUE(firewallOK(sys().Reg, &s));
}

TEST_F(FaultTest, ServiceManagerRefusingTheRecoveryActions) {
  pc.FailServiceCalls("set recovery actions of", 5);
  const base::Status created = createService(sys(), p.Exe);
  ASSERT_FALSE(created);
  EXPECT_TRUE(base::Is(created.error(), os::ErrAccessDenied));
  EXPECT_EQ(created.error().Text(),
            "set recovery actions of service HushgateSvc: Access is denied (error 5)");
  // The service is there but not started, and without the actions its configuration is wrong.
  const auto svc = pc.Service("HushgateSvc");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->State, os::ServiceState::Stopped);
  EXPECT_TRUE(svc->Recovery.Actions.empty());
  EXPECT_FALSE(recoveryOK(svc->Recovery, svc->RecoveryOnNonCrash));

  // A repair pass while the refusal lasts: the refusal is the error, nothing was repaired.
  ServiceRepair r = repairServiceConfig(sys(), p.Exe);
  ASSERT_FALSE(r.Status);
  EXPECT_FALSE(r.Repaired) << r.Status.error().Text();
  EXPECT_TRUE(base::Is(r.Status.error(), os::ErrAccessDenied));
  EXPECT_TRUE(pc.Service("HushgateSvc")->Recovery.Actions.empty());

  // Once the service manager takes them, the next pass puts the three actions in.
  pc.FailServiceCalls("set recovery actions of", 0);
  r = repairServiceConfig(sys(), p.Exe);
  EXPECT_TRUE(r.Repaired);
  EXPECT_TRUE(r.Status);
  EXPECT_EQ(pc.Service("HushgateSvc")->Recovery.Actions.size(), 3u);
  r = repairServiceConfig(sys(), p.Exe);
  EXPECT_FALSE(r.Repaired);
}

TEST_F(FaultTest, TaskSchedulerRefusingTheRescueTaskAfterItsFilesWereWritten) {
  state::Settings s;
  s.Installed = true;
  s.LearnedDNS["{A}"] = {"192.168.1.1"};
  pc.SetNow(base::Time::Unix(1'790'000'000));
  ASSERT_TRUE(writeRescueFiles(sys(), p, s, {.Grace = true}));
  // Task Scheduler refuses the local system account to a process that is not elevated.
  pc.SetElevated(false);
  const base::Status task = createRescueTask(sys(), p);
  ASSERT_FALSE(task);
  EXPECT_NE(task.error().Text().find("Access is denied."), std::string::npos)
      << task.error().Text();

  // The files stay, correct; only the task is missing, and the checks tell the two apart.
  EXPECT_TRUE(rescueFilesOK(sys().FS, p));
  EXPECT_FALSE(rescueTaskOK(sys().Reg));
  EXPECT_FALSE(pc.Task(rescueTaskName));

  // The next pass registers it; the unchanged data file is not written again.
  const int writes = pc.Writes(p.RescueJSON);
  pc.SetElevated(true);
  ASSERT_TRUE(writeRescueFiles(sys(), p, s, {.Grace = true}));
  ASSERT_TRUE(createRescueTask(sys(), p));
  EXPECT_TRUE(rescueTaskOK(sys().Reg));
  EXPECT_EQ(pc.Writes(p.RescueJSON), writes);
}

TEST_F(FaultTest, GuardCopyOnAFullDisk) {
  state::Settings s;
  ASSERT_EQ(EnsureGuard(sys(), p, s).value_or("?"), "");  // recorded and copied
  const std::string good = s.ExeHash;
  pc.WriteFile(p.GuardExe, "an old guard copy");  // tampered: the next pass makes it again

  const auto full = base::WrapAs(
      base::Error(os::ErrSystem),
      "create " + p.GuardExe + ".new: There is not enough space on the disk. (error 112)");
  pc.FailWrites(p.GuardExe + ".new", 1, full);
  auto word = EnsureGuard(sys(), p, s);
  ASSERT_FALSE(word);
  EXPECT_NE(word.error().Text().find("There is not enough space on the disk."), std::string::npos);
  // Nothing half-written: the old guard copy as it was, no temporary file, the hash kept.
  EXPECT_EQ(pc.ReadFile(p.GuardExe), "an old guard copy");
  EXPECT_FALSE(fs::exists(p.GuardExe + ".new"));
  EXPECT_EQ(s.ExeHash, good);

  // The next full pass, with room on the disk again, makes the copy and names it.
  word = EnsureGuard(sys(), p, s);
  ASSERT_TRUE(word) << word.error().Text();
  EXPECT_EQ(*word, TamperGuardCopy);
  EXPECT_EQ(sha256File(sys().FS, p.GuardExe), good);
}

}  // namespace
}  // namespace hushgate::winsys
