#include "winsys/internal/tasks.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "os/errors.h"
#include "winsys/internal/files.h"
#include "winsys/run.h"

namespace hushgate::winsys {
namespace {

std::string rescueTaskScript(const Paths& paths) {
  const std::string arguments = rescueTaskWant(paths).Arguments;
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; "
      "$action = New-ScheduledTaskAction -Execute 'powershell.exe' -Argument {}; "
      "$every = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(1) "
      "-RepetitionInterval (New-TimeSpan -Minutes 1) -RepetitionDuration (New-TimeSpan -Days "
      "3650); "
      "$boot = New-ScheduledTaskTrigger -AtStartup; "
      "$settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries "
      "-DontStopIfGoingOnBatteries -StartWhenAvailable -MultipleInstances IgnoreNew "
      "-ExecutionTimeLimit (New-TimeSpan -Minutes 5); "
      "$principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount "
      "-RunLevel Highest; "
      "Register-ScheduledTask -TaskName {} -Action $action -Trigger $every,$boot "
      "-Settings $settings -Principal $principal -Force | Out-Null",
      psq(arguments), psq(rescueTaskName));
}

}  // namespace

base::Status createTask(os::System& sys, std::string_view exe) {
  const std::string script = fmt::format(
      "$ErrorActionPreference = 'Stop'; "
      "$a = New-ScheduledTaskAction -Execute {} -Argument 'watchdog'; "
      "$t = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(1) -RepetitionInterval "
      "(New-TimeSpan -Minutes 1) -RepetitionDuration (New-TimeSpan -Days 3650); "
      "$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
      "-StartWhenAvailable -MultipleInstances IgnoreNew -ExecutionTimeLimit (New-TimeSpan "
      "-Minutes 5); "
      "$p = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel "
      "Highest; "
      "Register-ScheduledTask -TaskName {} -Action $a -Trigger $t -Settings $s -Principal $p "
      "-Force | Out-Null",
      psq(exe), psq(watchdogTaskName));
  return powershell(sys.Run, script, ScriptLimit).Status;
}

base::Status createRescueTask(os::System& sys, const Paths& paths) {
  return powershell(sys.Run, rescueTaskScript(paths), ScriptLimit).Status;
}

taskWant rescueTaskWant(const Paths& paths) {
  return {.Execute = "powershell.exe",
          .Arguments = fmt::format("{}\"{}\"", rescueTaskArguments, paths.RescueScript),
          .AtStartup = true};
}

bool rescueTaskOK(os::Registry& reg) {
  auto opened = reg.OpenKey(rescueTaskKey);
  return opened || !isNotExist(opened.error());
}

std::string taskContentScript(std::string_view name) {
  return fmt::format(
      "$t = Get-ScheduledTask -TaskName {} -ErrorAction Stop; "
      "ConvertTo-Json -Compress -Depth 4 -InputObject @{{ "
      "Enabled = [bool]$t.Settings.Enabled; "
      "Actions = @($t.Actions | ForEach-Object {{ @{{ Execute = [string]$_.Execute; "
      "Arguments = [string]$_.Arguments }} }}); "
      "Triggers = @($t.Triggers | ForEach-Object {{ @{{ "
      "Kind = [string]$_.CimClass.CimClassName; Enabled = [bool]$_.Enabled; "
      "Start = [string]$_.StartBoundary; End = [string]$_.EndBoundary; "
      "Interval = [string]$_.Repetition.Interval; Duration = [string]$_.Repetition.Duration "
      "}} }}); "
      "UserId = [string]$t.Principal.UserId; LogonType = [string]$t.Principal.LogonType; "
      "RunLevel = [string]$t.Principal.RunLevel }}",
      psq(name));
}

namespace {

std::string member(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A list member; ConvertTo-Json writes a one-item array as that item at this depth.
std::vector<nlohmann::json> items(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return {};
  }
  if (it->is_array()) {
    return {it->begin(), it->end()};
  }
  return {*it};
}

// A StartBoundary: with its offset, or in the PC's local time when it has none.
std::optional<base::Time> boundary(std::string_view text, base::Time now) {
  if (auto t = base::ParseRFC3339(text)) {
    return *t;
  }
  const std::int32_t off = now.OffsetSeconds();
  const std::string zoned = fmt::format("{}{}{:02}:{:02}", text, off < 0 ? '-' : '+',
                                        std::abs(off) / 3600, (std::abs(off) / 60) % 60);
  if (auto t = base::ParseRFC3339(zoned)) {
    return *t;
  }
  return std::nullopt;
}

bool localSystem(std::string_view user) {
  const std::string u = base::ToLowerASCII(user);
  return u == "system" || u == "nt authority\\system" || u == "s-1-5-18";
}

}  // namespace

base::Result<std::optional<taskContent>> readTask(os::System& sys, std::string_view name) {
  Ran r = powershell(sys.Run, taskContentScript(name), ScriptLimit);
  if (!r) {
    if (r.Output.find("ObjectNotFound") != std::string::npos ||
        r.Output.find("No MSFT_ScheduledTask objects found") != std::string::npos) {
      return std::optional<taskContent>();
    }
    return base::Fail(std::move(r.Status.error()));
  }
  const auto j = nlohmann::json::parse(base::TrimSpace(r.Output), nullptr, false);
  if (!j.is_object()) {
    return base::Fail(base::Errorf("parse task {}: not a JSON object: {}", name,
                                   base::TrimSpace(r.Output).substr(0, 200)));
  }
  taskContent t;
  t.Enabled = flag(j, "Enabled");
  for (const auto& a : items(j, "Actions")) {
    t.Actions.push_back({member(a, "Execute"), member(a, "Arguments")});
  }
  for (const auto& tr : items(j, "Triggers")) {
    t.Triggers.push_back({member(tr, "Kind"), flag(tr, "Enabled"), member(tr, "Start"),
                          member(tr, "End"), member(tr, "Interval"), member(tr, "Duration")});
  }
  t.UserId = member(j, "UserId");
  t.LogonType = member(j, "LogonType");
  t.RunLevel = member(j, "RunLevel");
  return std::optional<taskContent>(std::move(t));
}

bool sameTask(const taskContent& t, const taskWant& want, base::Time now) {
  if (!t.Enabled || t.Actions.size() != 1 ||
      base::ToLowerASCII(t.Actions[0].Execute) != base::ToLowerASCII(want.Execute) ||
      t.Actions[0].Arguments != want.Arguments || !localSystem(t.UserId) ||
      t.LogonType != "ServiceAccount" || t.RunLevel != "Highest") {
    return false;
  }
  int repeating = 0;
  int startup = 0;
  for (const taskTrigger& tr : t.Triggers) {
    if (!tr.Enabled || !tr.End.empty()) {
      return false;
    }
    if (tr.Kind == "MSFT_TaskTimeTrigger") {
      const auto start = boundary(tr.Start, now);
      if (tr.Interval != "PT1M" || tr.Duration != "P3650D" || !start ||
          start->Sub(now) > std::chrono::minutes(2)) {
        return false;
      }
      ++repeating;
    } else if (tr.Kind == "MSFT_TaskBootTrigger" && want.AtStartup) {
      ++startup;
    } else {
      return false;
    }
  }
  return repeating == 1 && startup == (want.AtStartup ? 1 : 0);
}

bool taskInPlace(os::System& sys, std::string_view name, const taskWant& want) {
  const auto t = readTask(sys, name);
  if (!t) {
    // Unread (PowerShell failing or hung): as far as Task Scheduler's registry entry tells.
    const base::Status entry = sys.Reg.OpenKey(fmt::format(
        "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree\\{}", name));
    return entry || !isNotExist(entry.error());
  }
  return t->has_value() && sameTask(**t, want, sys.Now());
}

bool taskOK(os::System& sys) {
  base::Status st = sys.Reg.OpenKey(watchdogTaskKey);
  return st || !isNotExist(st.error());
}

}  // namespace hushgate::winsys
