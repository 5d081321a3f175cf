// The program's two scheduled tasks side by side: the watchdog task (the guard copy's
// "watchdog" command every minute) and the rescue task (the rescue script every minute and at
// start-up). Their names and definitions, the PowerShell scripts that register them, and the
// reading back of a task to compare it with its definition.
//
// Stateless; safe from any thread. Registering and reading block while PowerShell runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/registry.h"
#include "os/system.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// The watchdog task.
inline constexpr std::string_view watchdogTaskName = "HushgateWatchdog";
inline constexpr std::string_view watchdogTaskKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree\\"
    "HushgateWatchdog";
// Raising it makes every installed PC register the watchdog task again once.
inline constexpr std::int64_t watchdogTaskVersion = 3;

// The rescue task.
inline constexpr std::string_view rescueTaskName = "HushgateRescue";
// The Task Scheduler's registry entry of the task; present while the task is registered.
inline constexpr std::string_view rescueTaskKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree\\HushgateRescue";
// The task's action: powershell.exe with these arguments and the script path in quotes.
inline constexpr std::string_view rescueTaskArguments =
    "-NoProfile -NonInteractive -ExecutionPolicy RemoteSigned -File ";
// The settings' RescueTaskVersion of a current task; raising it re-registers the task once.
inline constexpr std::int64_t rescueTaskVersion = 1;

// A scheduled task as Task Scheduler reports it: what decides whether, when, how and as whom
// it runs.
struct taskAction {
  std::string Execute, Arguments;
  friend bool operator==(const taskAction&, const taskAction&) = default;
};
struct taskTrigger {
  std::string Kind;  // "MSFT_TaskTimeTrigger", "MSFT_TaskBootTrigger", ...
  bool Enabled = false;
  std::string Start, End;          // StartBoundary and EndBoundary as given; "" when none
  std::string Interval, Duration;  // of the repetition, ISO 8601 ("PT1M", "P3650D")
};
struct taskContent {
  bool Enabled = false;
  std::vector<taskAction> Actions;
  std::vector<taskTrigger> Triggers;
  std::string UserId, LogonType, RunLevel;
};
// What a task of ours must be: its one action, and whether it also starts with Windows.
struct taskWant {
  std::string_view Execute;
  std::string Arguments;
  bool AtStartup = false;
};

// Registers the watchdog task for `exe` (replacing one of its name). The script's error.
[[nodiscard]] base::Status createTask(os::System& sys, std::string_view exe);
// Registers (or replaces) the rescue task through PowerShell's scheduled-task cmdlets. The
// tool's error is returned.
[[nodiscard]] base::Status createRescueTask(os::System& sys, const Paths& paths);

// What the rescue task runs: powershell.exe with rescueTaskArguments and the script's path in
// double quotes, every minute and at start-up.
[[nodiscard]] taskWant rescueTaskWant(const Paths& paths);

// The watchdog task's TaskCache entry opens; "not found" is false, any other error true.
[[nodiscard]] bool taskOK(os::System& sys);
// The rescue task is registered: its Task Scheduler entry opens, or fails other than as
// missing.
[[nodiscard]] bool rescueTaskOK(os::Registry& reg);

// The script that prints the task's content as compact JSON, or fails with Get-ScheduledTask's
// "not found" error.
[[nodiscard]] std::string taskContentScript(std::string_view name);
// The task's content; nothing when there is no such task. Errors: the script's other
// failures, "parse task <name>: ..." for output that cannot be read.
[[nodiscard]] base::Result<std::optional<taskContent>> readTask(os::System& sys,
                                                                std::string_view name);
// The task is enabled and runs exactly `want`'s action (program compared without regard to
// ASCII case) as the local system account with the highest run level; its one repeating
// trigger is enabled, repeats every minute for 3650 days without an end, and started by
// `now` plus 2 minutes (registration puts it one minute ahead; a start in the future is a
// task that does not run); with AtStartup also an enabled start-up trigger, and no other.
[[nodiscard]] bool sameTask(const taskContent& t, const taskWant& want, base::Time now);
// The task is registered as `want`: false when it is missing or differs. When its content
// cannot be read for another reason, its Task Scheduler registry entry decides as in
// taskOK (so that a failing read neither hides a deleted task nor registers one every
// pass).
[[nodiscard]] bool taskInPlace(os::System& sys, std::string_view name, const taskWant& want);

}  // namespace hushgate::winsys
