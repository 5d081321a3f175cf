// The Task Scheduler of the simulated Windows: registered tasks with their action, triggers,
// settings and principal, and the registry entry Windows keeps for each
// ("...\Schedule\TaskCache\Tree\<name>", with its "Tasks\{id}" record).
//
// Tasks arrive through the scheduled-task cmdlets (New-ScheduledTaskAction,
// New-ScheduledTaskTrigger, New-ScheduledTaskSettingsSet, New-ScheduledTaskPrincipal and
// Register-ScheduledTask, in scripts of "$var = ..." statements; see tasks.cc) and leave through
// "schtasks.exe /Delete /TN <name> /F". A script form of another shape can register through
// PC::RegisterTask, which makes the checks Task Scheduler makes and answers with its error.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "fakewin/machine.h"

namespace hushgate::fakewin {

inline constexpr std::string_view TaskCacheTree =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree";
inline constexpr std::string_view TaskCacheTasks =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tasks";

struct TaskAction {
  std::string Execute;
  std::string Argument;
  std::string WorkingDirectory;
  friend bool operator==(const TaskAction&, const TaskAction&) = default;
};

enum class TriggerKind { Once, AtStartup };

struct TaskTrigger {
  TriggerKind Kind = TriggerKind::Once;
  base::Time Start;  // Once: the first start
  // Once: repeated this often (none: not repeated) for this long (none: indefinitely).
  std::optional<base::Duration> RepetitionInterval;
  std::optional<base::Duration> RepetitionDuration;
  bool Enabled = true;
  std::optional<base::Time> End;  // the EndBoundary: the trigger expires then
  friend bool operator==(const TaskTrigger&, const TaskTrigger&) = default;
};

// New-ScheduledTaskSettingsSet's defaults where a switch is not given.
struct TaskSettings {
  bool AllowStartIfOnBatteries = false;
  bool DontStopIfGoingOnBatteries = false;
  bool StartWhenAvailable = false;
  std::string MultipleInstances = "IgnoreNew";
  base::Duration ExecutionTimeLimit = std::chrono::hours(72);
  friend bool operator==(const TaskSettings&, const TaskSettings&) = default;
};

// Without a principal a task runs as the user who registered it.
struct TaskPrincipal {
  std::string UserId = "User";
  std::string LogonType = "Interactive";
  std::string RunLevel = "Limited";
  friend bool operator==(const TaskPrincipal&, const TaskPrincipal&) = default;
};

struct ScheduledTask {
  std::string Name;
  std::vector<TaskAction> Actions;
  std::vector<TaskTrigger> Triggers;
  TaskSettings Settings;
  TaskPrincipal Principal;
  base::Time Registered;  // the PC clock at registration
  bool Enabled = true;    // Settings.Enabled: false once disabled in Task Scheduler
};

// A refusal of a scheduled-task cmdlet: Windows' message, the PowerShell error category and
// the error id ("HRESULT 0x800700b7" from Task Scheduler, "ParameterArgumentValidationError"
// and the like from PowerShell's parameter binding).
struct TaskError {
  std::string Message;
  std::string Category;
  std::string ErrorId;
};

// The error record as PowerShell prints it for `cmdlet`.
std::string PrintTaskError(std::string_view cmdlet, const TaskError& e);

// The registered tasks, by name (ASCII case ignored). Its lock is taken before the machine's.
struct TaskTable {
  std::mutex mu;
  std::map<std::string, ScheduledTask, CaseLess> tasks;  // guarded by mu
  int nextId = 1;                                        // guarded by mu
};

}  // namespace hushgate::fakewin
