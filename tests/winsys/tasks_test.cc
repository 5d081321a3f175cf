/*
 * Registers the watchdog and rescue tasks on a simulated PC and checks the result from two sides:
 * the task the simulated scheduler holds, and the answer of taskOK or rescueTaskOK, which depends
 * on opening a registry key. Each test builds its own machine, so no state passes between them. A
 * registration succeeds only on an elevated PC, so elevation is set first, and the refusal tests
 * leave it off or take it away. Both checks answer "missing" only for a key reported as not found,
 * which the injected registry failures bring out.
 */
#include "winsys/internal/tasks.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "os/errors.h"
#include "winsys/run.h"

namespace hushgate::winsys {
namespace {

// A PC on which this process is an administrator, with the program's paths.
struct Elevated {
  // Must stay above p: members are initialized in declaration order, and p is computed from this
  // machine's environment.
  fakewin::PC pc;
  Paths p = DefaultPaths(pc.System().Proc);

  Elevated() { pc.SetElevated(true); }
  os::System& sys() { return pc.System(); }
};

TEST(CreateTask, RegistersTheWatchdogTask) {
  Elevated in;
  EXPECT_FALSE(taskOK(in.sys()));
  ASSERT_TRUE(createTask(in.sys(), in.p.GuardExe));
  EXPECT_TRUE(taskOK(in.sys()));
  auto t = in.pc.Task("HushgateWatchdog");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Actions.size(), 1u);
  EXPECT_EQ(t->Actions[0].Execute, in.p.GuardExe);
  EXPECT_EQ(t->Actions[0].Argument, "watchdog");
  ASSERT_EQ(t->Triggers.size(), 1u);
  // The start is compared exactly, one minute after the simulated clock. That works because
  // nothing between the registration and this check advances the clock.
  EXPECT_EQ(
      t->Triggers[0],
      (fakewin::TaskTrigger{fakewin::TriggerKind::Once, in.pc.Now().Add(std::chrono::minutes(1)),
                            std::chrono::minutes(1), std::chrono::days(3650), true, std::nullopt}));
  EXPECT_EQ(t->Settings,
            (fakewin::TaskSettings{true, true, true, "IgnoreNew", std::chrono::minutes(5)}));
  EXPECT_EQ(t->Principal, (fakewin::TaskPrincipal{"SYSTEM", "ServiceAccount", "Highest"}));
  ASSERT_TRUE(createTask(in.sys(), in.p.GuardExe));  // replaces it
  // Two registrations under one name leave one task: the second neither fails on the existing name
  // nor adds a duplicate.
  EXPECT_EQ(in.pc.Tasks().size(), 1u);

  // A path with a quotation mark stays one literal.
  ASSERT_TRUE(createTask(in.sys(), "C:\\it's here\\guard.exe"));
  EXPECT_EQ(in.pc.Task("HushgateWatchdog")->Actions[0].Execute, "C:\\it's here\\guard.exe");
}

TEST(CreateTask, ReturnsTheSchedulersRefusal) {
  Elevated in;
  // Takes back the elevation that the constructor gave, so that only the missing rights can cause
  // the failure.
  in.pc.SetElevated(false);
  base::Status st = createTask(in.sys(), in.p.GuardExe);
  ASSERT_FALSE(st);
  // Kind and text are both checked: callers can match on ErrExitStatus, while the scheduler's own
  // message still reaches whoever reads the error.
  EXPECT_TRUE(base::Is(st.error(), ErrExitStatus));
  EXPECT_NE(st.error().Text().find("Access is denied."), std::string::npos);
  EXPECT_FALSE(taskOK(in.sys()));
}

TEST(TaskOK, CountsOnlyNotFoundAsMissing) {
  Elevated in;
  EXPECT_FALSE(taskOK(in.sys()));
  // No task exists yet, but a denied open does not prove that. taskOK therefore answers true,
  // which means "not known to be missing" rather than "seen".
  in.pc.M().FailOn("OpenKey", std::string(watchdogTaskKey), base::Error(os::ErrAccessDenied));
  EXPECT_TRUE(taskOK(in.sys()));
  // Without this, the denial would keep taskOK true and the next check would pass whether or not
  // createTask had worked.
  in.pc.M().ClearFailures();
  ASSERT_TRUE(createTask(in.sys(), in.p.GuardExe));
  EXPECT_TRUE(taskOK(in.sys()));
  ASSERT_TRUE(in.pc.DeleteTask("HushgateWatchdog"));
  EXPECT_FALSE(taskOK(in.sys()));
}

TEST(RescueTaskOK, PresentUnlessTheSchedulerEntryIsReportedMissing) {
  // A bare machine is enough here: rescueTaskOK takes only the registry, so creating and deleting
  // the key stands for the task coming and going.
  fakewin::Machine m;
  EXPECT_FALSE(rescueTaskOK(m.Reg()));
  ASSERT_TRUE(m.Reg().CreateKey(rescueTaskKey));
  EXPECT_TRUE(rescueTaskOK(m.Reg()));
  ASSERT_TRUE(m.Reg().DeleteKey(rescueTaskKey));
  EXPECT_FALSE(rescueTaskOK(m.Reg()));
  // Another failure than "not found" counts as present: no re-registration on a guess.
  m.FailOn("OpenKey", "SOFTWARE\\Microsoft", base::Error(os::ErrAccessDenied));
  // The key was deleted above, so this true can come only from the injected denial.
  EXPECT_TRUE(rescueTaskOK(m.Reg()));
  m.ClearFailures();
  m.FailOn("OpenKey", "SOFTWARE\\Microsoft", base::Error(os::ErrNotFound));
  EXPECT_FALSE(rescueTaskOK(m.Reg()));
}

TEST(CreateRescueTask, RegistersTheScriptEveryMinuteAndAtStartAsSystem) {
  fakewin::PC pc;
  pc.SetElevated(true);
  const Paths paths = DefaultPaths(pc.System().Proc);
  // Taken before the registration, as the first trigger's start is later expected exactly one
  // minute after it.
  const base::Time now = pc.Now();
  ASSERT_FALSE(rescueTaskOK(pc.System().Reg));

  const base::Status created = createRescueTask(pc.System(), paths);
  ASSERT_TRUE(created) << created.error().Text();
  const auto runs = pc.CommandsOf("powershell.exe");
  ASSERT_EQ(runs.size(), 1U);
  // The whole script is one argument after "-Command". Inside it, the task's own arguments sit in
  // a single-quoted PowerShell literal, and the script path has double quotes within that, so a
  // path with spaces stays one value for "-File". The registering command runs under Bypass, the
  // task itself under RemoteSigned.
  const std::vector<std::string> want = {
      "-NoProfile",
      "-NonInteractive",
      "-ExecutionPolicy",
      "Bypass",
      "-Command",
      "$ErrorActionPreference = 'Stop'; $action = New-ScheduledTaskAction -Execute "
      "'powershell.exe' -Argument '-NoProfile -NonInteractive -ExecutionPolicy RemoteSigned "
      "-File \"" +
          paths.RescueScript +
          "\"'; $every = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(1) "
          "-RepetitionInterval (New-TimeSpan -Minutes 1) -RepetitionDuration (New-TimeSpan "
          "-Days 3650); $boot = New-ScheduledTaskTrigger -AtStartup; $settings = "
          "New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
          "-StartWhenAvailable -MultipleInstances IgnoreNew -ExecutionTimeLimit (New-TimeSpan "
          "-Minutes 5); $principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType "
          "ServiceAccount -RunLevel Highest; Register-ScheduledTask -TaskName 'HushgateRescue' "
          "-Action $action -Trigger $every,$boot -Settings $settings -Principal $principal "
          "-Force | Out-Null"};
  EXPECT_EQ(runs[0], want);

  const auto task = pc.Task(rescueTaskName);
  ASSERT_TRUE(task);
  ASSERT_EQ(task->Actions.size(), 1U);
  EXPECT_EQ(
      task->Actions[0],
      (fakewin::TaskAction{"powershell.exe",
                           "-NoProfile -NonInteractive -ExecutionPolicy RemoteSigned -File \"" +
                               paths.RescueScript + "\"",
                           ""}));
  // The order follows "$every,$boot" in the script: the repeating trigger first, the one at
  // startup second.
  ASSERT_EQ(task->Triggers.size(), 2U);
  EXPECT_EQ(
      task->Triggers[0],
      (fakewin::TaskTrigger{fakewin::TriggerKind::Once, now.Add(std::chrono::minutes(1)),
                            std::chrono::minutes(1), std::chrono::days(3650), true, std::nullopt}));
  EXPECT_EQ(task->Triggers[1].Kind, fakewin::TriggerKind::AtStartup);
  EXPECT_EQ(task->Settings,
            (fakewin::TaskSettings{true, true, true, "IgnoreNew", std::chrono::minutes(5)}));
  EXPECT_EQ(task->Principal, (fakewin::TaskPrincipal{"SYSTEM", "ServiceAccount", "Highest"}));
  EXPECT_TRUE(rescueTaskOK(pc.System().Reg));

  // Registering again replaces the task; once deleted in Task Scheduler it counts as missing.
  pc.Advance(std::chrono::hours(1));
  ASSERT_TRUE(createRescueTask(pc.System(), paths));
  EXPECT_EQ(pc.Tasks().size(), 1U);
  // The start has moved along with the clock by an hour, which shows that the task was replaced
  // and not merely left in place.
  EXPECT_EQ(pc.Task(rescueTaskName)->Triggers[0].Start, pc.Now().Add(std::chrono::minutes(1)));
  ASSERT_TRUE(pc.DeleteTask(rescueTaskName));
  EXPECT_FALSE(rescueTaskOK(pc.System().Reg));
}

TEST(CreateRescueTask, AQuoteInThePathStaysInsideTheLiteral) {
  fakewin::PC pc;
  pc.SetElevated(true);
  // Has to be set before DefaultPaths reads the environment. The apostrophe in O'Brien would end a
  // single-quoted PowerShell literal early if it were passed on as it is.
  pc.SetEnv("ProgramFiles", (pc.Root() / "Program Files (O'Brien)").string());
  const Paths paths = DefaultPaths(pc.System().Proc);
  ASSERT_TRUE(createRescueTask(pc.System(), paths));
  const auto task = pc.Task(rescueTaskName);
  ASSERT_TRUE(task);
  // The stored argument holds the path with its single apostrophe, so any quoting needed for the
  // script is gone again once PowerShell has read it.
  EXPECT_EQ(task->Actions[0].Argument,
            "-NoProfile -NonInteractive -ExecutionPolicy RemoteSigned -File \"" +
                paths.RescueScript + "\"");
}

TEST(CreateRescueTask, TheSchedulerRefusalIsReturned) {
  fakewin::PC pc;  // not elevated: a task for the local system account is refused
  const base::Status created = createRescueTask(pc.System(), DefaultPaths(pc.System().Proc));
  ASSERT_FALSE(created);
  EXPECT_TRUE(base::Is(created.error(), ErrExitStatus)) << created.error().Text();
  EXPECT_NE(created.error().Text().find("Access is denied."), std::string::npos);
  // A refusal leaves nothing behind, neither in the scheduler nor in the registry that
  // rescueTaskOK reads.
  EXPECT_FALSE(pc.Task(rescueTaskName));
  EXPECT_FALSE(rescueTaskOK(pc.System().Reg));
}

}  // namespace
}  // namespace hushgate::winsys
