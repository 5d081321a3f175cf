// The simulated Task Scheduler: registration through the scheduled-task cmdlets, its
// TaskCache entry, schtasks /Delete, and what Task Scheduler refuses.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/rescue.h"
#include "winsys/internal/tasks.h"
#include "winsys/paths.h"
#include "winsys/run.h"

namespace hushgate::fakewin {
namespace {

constexpr std::string_view kTree =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree\\";

struct ScriptParts {
  std::string name = "HushgateWatchdog";
  std::string execute = "'C:\\ProgramData\\Hushgate\\guard.exe'";
  std::string interval = "(New-TimeSpan -Minutes 1)";
  std::string instances = "IgnoreNew";
  std::string user = "'SYSTEM'";
  std::string force = " -Force";
};

std::string taskScript(const ScriptParts& p) {
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; "
      "$a = New-ScheduledTaskAction -Execute {} -Argument 'watchdog'; "
      "$t = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(1) -RepetitionInterval {} "
      "-RepetitionDuration (New-TimeSpan -Days 3650); "
      "$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
      "-StartWhenAvailable -MultipleInstances {} -ExecutionTimeLimit (New-TimeSpan -Minutes 5); "
      "$p = New-ScheduledTaskPrincipal -UserId {} -LogonType ServiceAccount -RunLevel Highest; "
      "Register-ScheduledTask -TaskName {} -Action $a -Trigger $t -Settings $s -Principal $p{} "
      "| Out-Null",
      p.execute, p.interval, p.instances, p.user, winsys::psq(p.name), p.force);
}

winsys::Ran ps(PC& pc, std::string_view script) {
  return winsys::powershell(pc.System().Run, script, winsys::ScriptLimit);
}

winsys::Ran schtasksDelete(PC& pc, const std::string& name) {
  const std::string args[] = {"/Delete", "/TN", name, "/F"};
  return winsys::run(pc.System().Run, "schtasks.exe", args, winsys::ToolLimit);
}

TEST(FakeWinTasks, RegistersThroughTheCmdletsAndWritesTheTaskCacheEntry) {
  PC pc;
  pc.SetElevated(true);
  const base::Time now = pc.Now();
  winsys::Ran r = ps(pc, taskScript({}));
  ASSERT_TRUE(r) << r.Status.error().Text();
  EXPECT_EQ(r.Output, "");
  auto t = pc.Task("hushgatewatchdog");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Actions.size(), 1u);
  EXPECT_EQ(t->Actions[0], (TaskAction{"C:\\ProgramData\\Hushgate\\guard.exe", "watchdog", ""}));
  ASSERT_EQ(t->Triggers.size(), 1u);
  EXPECT_EQ(t->Triggers[0],
            (TaskTrigger{TriggerKind::Once, now.Add(std::chrono::minutes(1)),
                         std::chrono::minutes(1), std::chrono::days(3650), true, std::nullopt}));
  EXPECT_EQ(t->Settings, (TaskSettings{true, true, true, "IgnoreNew", std::chrono::minutes(5)}));
  EXPECT_EQ(t->Principal, (TaskPrincipal{"SYSTEM", "ServiceAccount", "Highest"}));
  EXPECT_TRUE(pc.M().HasKey(std::string(kTree) + "HushgateWatchdog"));
  auto id = pc.M().Value(std::string(kTree) + "HushgateWatchdog", "Id");
  ASSERT_TRUE(id);
  EXPECT_EQ(pc.M().Value(std::string(TaskCacheTasks) + "\\" + std::get<std::string>(*id), "Path"),
            RegValue(std::string("\\HushgateWatchdog")));

  // Again without -Force: the task exists.
  ScriptParts noForce;
  noForce.force = "";
  r = ps(pc, taskScript(noForce));
  EXPECT_FALSE(r);
  EXPECT_NE(r.Output.find("Register-ScheduledTask : Cannot create a file when that file already "
                          "exists."),
            std::string::npos);
  // With -Force it is replaced; a second task by another script shape sits beside it.
  pc.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(ps(pc, taskScript({})));
  EXPECT_EQ(pc.Task("HushgateWatchdog")->Triggers[0].Start, pc.Now().Add(std::chrono::minutes(1)));
  r = ps(
      pc,
      "$ErrorActionPreference = 'Stop'\n"
      "$a = New-ScheduledTaskAction -Execute 'powershell.exe' -Argument '-File \"C:\\x y.ps1\"'\n"
      "$t1 = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(1) -RepetitionInterval "
      "(New-TimeSpan -Minutes 1)\n"
      "$t2 = New-ScheduledTaskTrigger -AtStartup\n"
      "$p = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel "
      "Highest\n"
      "Register-ScheduledTask -TaskName 'Other' -Action $a -Trigger @($t1, $t2) -Principal $p "
      "-Force | Out-Null\n");
  ASSERT_TRUE(r) << r.Status.error().Text();
  auto other = pc.Task("Other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Actions[0].Argument, "-File \"C:\\x y.ps1\"");
  ASSERT_EQ(other->Triggers.size(), 2u);
  EXPECT_EQ(other->Triggers[1].Kind, TriggerKind::AtStartup);
  EXPECT_EQ(other->Settings, TaskSettings{});  // the cmdlet's defaults
  EXPECT_EQ(pc.Tasks().size(), 2u);
}

TEST(FakeWinTasks, RefusesWhatTaskSchedulerRefuses) {
  struct Case {
    std::string name;
    ScriptParts parts;
    bool elevated = true;
    std::string error;
  };
  const auto with = [](auto change) {
    ScriptParts p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"not elevated", {}, false, "Register-ScheduledTask : Access is denied."},
      {"interval under a minute",
       with([](ScriptParts& p) { p.interval = "(New-TimeSpan -Seconds 30)"; }), true,
       "The task XML contains a value which is incorrectly formatted or out of range."},
      {"interval over 31 days",
       with([](ScriptParts& p) { p.interval = "(New-TimeSpan -Days 32)"; }), true,
       "HRESULT 0x80041318"},
      {"unknown account", with([](ScriptParts& p) { p.user = "'NoSuchUser'"; }), true,
       "No mapping between account names and security IDs was done."},
      {"bad task name", with([](ScriptParts& p) { p.name = "Hush:gate"; }), true,
       "The filename, directory name, or volume label syntax is incorrect."},
      {"bad enumerator", with([](ScriptParts& p) { p.instances = "Never"; }), true,
       "New-ScheduledTaskSettingsSet : Cannot process argument transformation on parameter "
       "'MultipleInstances'"},
      {"empty program", with([](ScriptParts& p) { p.execute = "''"; }), true,
       "Cannot validate argument on parameter 'Execute'. The argument is null or empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PC pc;
    pc.SetElevated(c.elevated);
    winsys::Ran r = ps(pc, taskScript(c.parts));
    EXPECT_FALSE(r);
    EXPECT_NE(r.Output.find(c.error), std::string::npos) << r.Output;
    EXPECT_TRUE(pc.Tasks().empty());
    EXPECT_FALSE(pc.M().HasKey(std::string(kTree) + c.parts.name));
  }
}

// A parameter or form the model does not know is noticed, not accepted.
TEST(FakeWinTasks, UnknownTaskScriptsFailTheTest) {
  PC pc;
  pc.SetElevated(true);
  ScriptParts weeks;
  weeks.interval = "(New-TimeSpan -Weeks 1)";
  EXPECT_NONFATAL_FAILURE((void)ps(pc, taskScript(weeks)), "unknown invocation");
  EXPECT_NONFATAL_FAILURE(
      (void)ps(pc,
               "$a = New-ScheduledTaskAction -Execute 'x.exe'; Register-ScheduledTask "
               "-TaskName 'T' -Action $a -User 'SYSTEM'"),
      "unknown invocation");
  const std::string args[] = {"/Delete", "/TN", "T"};  // without /F it would ask
  EXPECT_NONFATAL_FAILURE(
      (void)winsys::run(pc.System().Run, "schtasks.exe", args, winsys::ToolLimit),
      "unknown invocation");
  EXPECT_TRUE(pc.Tasks().empty());
}

TEST(FakeWinTasks, SchtasksDeletesTasksAndTheirEntry) {
  PC pc;
  pc.SetElevated(true);
  ASSERT_TRUE(ps(pc, taskScript({})));

  pc.SetElevated(false);
  winsys::Ran r = schtasksDelete(pc, "HushgateWatchdog");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.Output, "ERROR: Access is denied.\r\n");
  EXPECT_TRUE(pc.Task("HushgateWatchdog"));

  pc.SetElevated(true);
  r = schtasksDelete(pc, "\\HushgateWatchdog");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.Output,
            "SUCCESS: The scheduled task \"HushgateWatchdog\" was successfully "
            "deleted.\r\n");
  EXPECT_FALSE(pc.Task("HushgateWatchdog"));
  EXPECT_FALSE(pc.M().HasKey(std::string(kTree) + "HushgateWatchdog"));
  EXPECT_FALSE(
      pc.M().HasKey(std::string(TaskCacheTasks) + "\\{6A1E0001-5F1B-4C2E-9A3D-000000000001}"));

  r = schtasksDelete(pc, "HushgateWatchdog");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.Output, "ERROR: The system cannot find the file specified.\r\n");
}

}  // namespace
}  // namespace hushgate::fakewin

namespace hushgate::winsys {
namespace {

TEST(FakeWinTasks, GetScheduledTaskReportsTheContentOrThatThereIsNone) {
  fakewin::PC pc;
  pc.SetElevated(true);
  pc.SetNow(*base::ParseRFC3339("2027-01-03T02:00:00+01:00"));
  const Paths p = DefaultPaths(pc.System().Proc);
  ASSERT_TRUE(createRescueTask(pc.System(), p));

  // Task Scheduler's "not found", as Get-ScheduledTask words it.
  Ran missing = powershell(pc.System().Run, taskContentScript(watchdogTaskName), ScriptLimit);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.Output.find("No MSFT_ScheduledTask objects found with property 'TaskName' "
                                "equal to 'HushgateWatchdog'."),
            std::string::npos)
      << missing.Output;
  EXPECT_NE(missing.Output.find("ObjectNotFound"), std::string::npos);
  auto none = readTask(pc.System(), watchdogTaskName);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  auto t = readTask(pc.System(), rescueTaskName);
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_TRUE(t->has_value());
  const taskContent& c = **t;
  EXPECT_TRUE(c.Enabled);
  ASSERT_EQ(c.Actions.size(), 1u);
  EXPECT_EQ(c.Actions[0].Execute, "powershell.exe");
  EXPECT_EQ(c.Actions[0].Arguments, rescueTaskWant(p).Arguments);
  ASSERT_EQ(c.Triggers.size(), 2u);
  EXPECT_EQ(c.Triggers[0].Kind, "MSFT_TaskTimeTrigger");
  EXPECT_EQ(c.Triggers[0].Start, "2027-01-03T02:01:00+01:00");
  EXPECT_EQ(c.Triggers[0].Interval, "PT1M");
  EXPECT_EQ(c.Triggers[0].Duration, "P3650D");
  EXPECT_EQ(c.Triggers[1].Kind, "MSFT_TaskBootTrigger");
  EXPECT_EQ(c.UserId, "SYSTEM");
  EXPECT_EQ(c.LogonType, "ServiceAccount");
  EXPECT_EQ(c.RunLevel, "Highest");
  EXPECT_TRUE(sameTask(c, rescueTaskWant(p), pc.Now()));
}

TEST(SameTask, TheStartMayCarryNoOffsetAndMustNotLieAhead) {
  const base::Time now = *base::ParseRFC3339("2027-01-03T02:00:00+01:00");
  const taskContent base{.Enabled = true,
                         .Actions = {{"C:\\guard.exe", "watchdog"}},
                         .Triggers = {{"MSFT_TaskTimeTrigger", true, "2027-01-03T02:01:00+01:00",
                                       "", "PT1M", "P3650D"}},
                         .UserId = "SYSTEM",
                         .LogonType = "ServiceAccount",
                         .RunLevel = "Highest"};
  const taskWant want{.Execute = "c:\\GUARD.exe", .Arguments = "watchdog"};
  struct Case {
    const char* name;
    std::function<void(taskContent&)> edit;
    bool same;
  };
  const Case cases[] = {
      {"as registered", [](taskContent&) {}, true},
      {"start in local time without an offset",
       [](taskContent& t) { t.Triggers[0].Start = "2027-01-03T02:01:00"; }, true},
      {"started long ago", [](taskContent& t) { t.Triggers[0].Start = "2026-01-01T00:00:00Z"; },
       true},
      {"start in 2036", [](taskContent& t) { t.Triggers[0].Start = "2036-01-01T00:00:00"; }, false},
      {"start unreadable", [](taskContent& t) { t.Triggers[0].Start = "soon"; }, false},
      {"trigger disabled", [](taskContent& t) { t.Triggers[0].Enabled = false; }, false},
      {"not repeated", [](taskContent& t) { t.Triggers[0].Interval = ""; }, false},
      {"an end", [](taskContent& t) { t.Triggers[0].End = "2027-01-04T00:00:00"; }, false},
      {"no trigger", [](taskContent& t) { t.Triggers.clear(); }, false},
      {"a second action",
       [](taskContent& t) {
         t.Actions.push_back({"cmd.exe", "/c exit"});
       },
       false},
      {"another argument", [](taskContent& t) { t.Actions[0].Arguments = "help"; }, false},
      {"task disabled", [](taskContent& t) { t.Enabled = false; }, false},
      {"as a user", [](taskContent& t) { t.UserId = "Bob"; }, false},
      {"system by its SID", [](taskContent& t) { t.UserId = "S-1-5-18"; }, true},
      {"limited", [](taskContent& t) { t.RunLevel = "Limited"; }, false},
      {"a start-up trigger it does not have",
       [](taskContent& t) {
         t.Triggers.push_back({"MSFT_TaskBootTrigger", true, "", "", "", ""});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    taskContent t = base;
    c.edit(t);
    EXPECT_EQ(sameTask(t, want, now), c.same);
  }
}

}  // namespace
}  // namespace hushgate::winsys
