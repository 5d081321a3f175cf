// The scheduled-task cmdlets and schtasks.exe, as the product calls them.
//
// A task script is a sequence of statements, separated by ";" or line ends:
//   $ErrorActionPreference = 'Stop'
//   $<var> = New-ScheduledTaskAction -Execute <text> [-Argument <text>] [-WorkingDirectory <text>]
//   $<var> = New-ScheduledTaskTrigger -Once -At <time> [-RepetitionInterval <span>]
//            [-RepetitionDuration <span>]          (or: -AtStartup)
//   $<var> = New-ScheduledTaskSettingsSet [-AllowStartIfOnBatteries]
//            [-DontStopIfGoingOnBatteries] [-StartWhenAvailable] [-MultipleInstances <name>]
//            [-ExecutionTimeLimit <span>]
//   $<var> = New-ScheduledTaskPrincipal -UserId <text> [-LogonType <name>] [-RunLevel <name>]
//   Register-ScheduledTask -TaskName <text> -Action $a -Trigger $t|$t1,$t2|@($t1, $t2)
//            [-Settings $s] [-Principal $p] [-Force] [| Out-Null]
// where <text> is a single-quoted literal (or a bare word), <time> is "(Get-Date)" or
// "(Get-Date).AddMinutes(<n>)", and <span> is "(New-TimeSpan -Days|-Hours|-Minutes|-Seconds
// <n>)". A script with any other statement is not of this form.
#include "fakewin/tasks.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "fakewin/internal.h"
#include "fakewin/pc.h"
#include "fakewin/ps.h"

namespace hushgate::fakewin {

std::string PrintTaskError(std::string_view cmdlet, const TaskError& e) {
  return fmt::format(
      "{0} : {1}\r\nAt line:1 char:1\r\n    + CategoryInfo          : {2}: (:) [{0}]\r\n"
      "    + FullyQualifiedErrorId : {3},{0}\r\n",
      cmdlet, e.Message, e.Category, e.ErrorId);
}

namespace {

bool same(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// The statements of a script: split at ";" and line ends outside quotes and brackets.
std::vector<std::string_view> statements(std::string_view script) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  int depth = 0;
  bool quoted = false;
  const auto push = [&](std::size_t end) {
    std::string_view s = base::TrimSpace(script.substr(start, end - start));
    if (!s.empty()) {
      out.push_back(s);
    }
    start = end + 1;
  };
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '\'') {
      quoted = !quoted;  // a doubled quote toggles twice
    } else if (quoted) {
      continue;
    } else if (c == '(' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '}') {
      --depth;
    } else if (depth == 0 && (c == ';' || c == '\n')) {
      push(i);
    }
  }
  push(script.size());
  return out;
}

// One parameter as written: "-Name value" or the switch "-Name".
struct Param {
  std::string Name;
  std::string Value;
  bool Switch = false;
};

// The parameters of a cmdlet call, or nothing when the text is not a parameter list.
std::optional<std::vector<Param>> params(std::string_view text) {
  std::vector<Param> out;
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < text.size() && text[i] == ' ') {
      ++i;
    }
  };
  const auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  for (skipSpace(); i < text.size(); skipSpace()) {
    if (text[i] != '-' || i + 1 >= text.size() || !isName(text[i + 1])) {
      return std::nullopt;
    }
    Param p;
    for (++i; i < text.size() && isName(text[i]); ++i) {
      p.Name.push_back(text[i]);
    }
    skipSpace();
    if (i >= text.size() || (text[i] == '-' && i + 1 < text.size() && isName(text[i + 1]))) {
      p.Switch = true;
      out.push_back(std::move(p));
      continue;
    }
    int depth = 0;
    bool quoted = false;
    const std::size_t start = i;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\'') {
        quoted = !quoted;
      } else if (quoted) {
        continue;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (c == ' ' && depth == 0) {
        break;
      }
    }
    if (quoted || depth != 0) {
      return std::nullopt;
    }
    p.Value = std::string(text.substr(start, i - start));
    out.push_back(std::move(p));
  }
  return out;
}

bool knownParams(const std::vector<Param>& ps, std::initializer_list<std::string_view> names) {
  return std::all_of(ps.begin(), ps.end(), [&](const Param& p) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return same(p.Name, n); });
  });
}

const Param* find(const std::vector<Param>& ps, std::string_view name) {
  for (const Param& p : ps) {
    if (same(p.Name, name)) {
      return &p;
    }
  }
  return nullptr;
}

// A text argument: a single-quoted literal or a bare word.
std::optional<std::string> text(std::string_view v) {
  if (v.empty()) {
    return std::nullopt;
  }
  ScriptCursor c(v);
  if (auto s = c.Str()) {
    return c.AtEnd() ? s : std::nullopt;
  }
  const bool bare = std::all_of(v.begin(), v.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '.' || ch == '_';
  });
  return bare ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::int64_t> number(std::string_view v) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) {
    return std::nullopt;
  }
  return n;
}

// "(New-TimeSpan -Minutes 5)".
std::optional<base::Duration> span(std::string_view v) {
  if (!v.starts_with("(New-TimeSpan ") || !v.ends_with(")")) {
    return std::nullopt;
  }
  auto ps = params(v.substr(14, v.size() - 15));
  if (!ps || ps->empty() || !knownParams(*ps, {"Days", "Hours", "Minutes", "Seconds"})) {
    return std::nullopt;
  }
  base::Duration d{};
  for (const Param& p : *ps) {
    auto n = number(p.Value);
    if (p.Switch || !n) {
      return std::nullopt;
    }
    const std::int64_t unit = same(p.Name, "Days")      ? 86400
                              : same(p.Name, "Hours")   ? 3600
                              : same(p.Name, "Minutes") ? 60
                                                        : 1;
    d += std::chrono::seconds(*n * unit);
  }
  return d;
}

// "(Get-Date)" or "(Get-Date).AddMinutes(n)".
std::optional<base::Time> at(std::string_view v, base::Time now) {
  if (v == "(Get-Date)") {
    return now;
  }
  constexpr std::string_view prefix = "(Get-Date).AddMinutes(";
  if (!v.starts_with(prefix) || !v.ends_with(")")) {
    return std::nullopt;
  }
  auto n = number(v.substr(prefix.size(), v.size() - prefix.size() - 1));
  if (!n) {
    return std::nullopt;
  }
  return now.Add(std::chrono::minutes(*n));
}

// "$t", "$a,$b" or "@($a, $b)": the variable names.
std::optional<std::vector<std::string>> varList(std::string_view v) {
  if (v.starts_with("@(") && v.ends_with(")")) {
    v = v.substr(2, v.size() - 3);
  }
  std::vector<std::string> out;
  for (const std::string& item : base::Split(v, ',')) {
    std::string_view name = base::TrimSpace(item);
    if (name.size() < 2 || name[0] != '$') {
      return std::nullopt;
    }
    out.emplace_back(name.substr(1));
  }
  return out;
}

// The canonical name of an enumerator, or nothing.
std::optional<std::string> enumerator(std::string_view v,
                                      std::initializer_list<std::string_view> names) {
  auto t = text(v);
  if (!t) {
    return std::nullopt;
  }
  for (std::string_view n : names) {
    if (same(*t, n)) {
      return std::string(n);
    }
  }
  return std::nullopt;
}

TaskError badEnum(std::string_view param, std::string_view value, std::string_view type,
                  std::string_view names) {
  return TaskError{
      fmt::format(
          "Cannot process argument transformation on parameter '{}'. Cannot convert value "
          "\"{}\" to type \"Microsoft.PowerShell.Cmdletization.GeneratedTypes."
          "ScheduledTask.{}\". Error: \"Unable to match the identifier name {} to a valid "
          "enumerator name. Specify one of the following enumerator names and try again:\r\n"
          "{}\"",
          param, value, type, value, names),
      "InvalidData", "ParameterArgumentTransformationError"};
}

TaskError nullOrEmpty(std::string_view param) {
  return TaskError{fmt::format("Cannot validate argument on parameter '{}'. The argument is null "
                               "or empty. Provide an argument that is not null or empty, and "
                               "then try the command again.",
                               param),
                   "InvalidData", "ParameterArgumentValidationError"};
}

const TaskError kAmbiguous{"Parameter set cannot be resolved using the specified named parameters.",
                           "InvalidArgument", "AmbiguousParameterSet"};

enum class StmtKind { StopOnError, Assign, Register };

struct Stmt {
  StmtKind Kind = StmtKind::Assign;
  std::string Var;     // Assign
  std::string Cmdlet;  // Assign, Register
  std::vector<Param> Params;
  bool OutNull = false;
};

// The cmdlets of the form and the parameters each takes.
struct CmdletParams {
  std::string_view Cmdlet;
  std::initializer_list<std::string_view> Names;
};
const CmdletParams kCmdlets[] = {
    {"New-ScheduledTaskAction", {"Execute", "Argument", "WorkingDirectory"}},
    {"New-ScheduledTaskTrigger",
     {"Once", "At", "RepetitionInterval", "RepetitionDuration", "AtStartup"}},
    {"New-ScheduledTaskSettingsSet",
     {"AllowStartIfOnBatteries", "DontStopIfGoingOnBatteries", "StartWhenAvailable",
      "MultipleInstances", "ExecutionTimeLimit"}},
    {"New-ScheduledTaskPrincipal", {"UserId", "LogonType", "RunLevel"}},
    {"Register-ScheduledTask", {"TaskName", "Action", "Trigger", "Settings", "Principal", "Force"}},
};

// The cmdlet call "<Cmdlet> <params>" of the form, or nothing.
std::optional<Stmt> call(std::string_view text) {
  for (const CmdletParams& c : kCmdlets) {
    if (!text.starts_with(c.Cmdlet) ||
        (text.size() > c.Cmdlet.size() && text[c.Cmdlet.size()] != ' ')) {
      continue;
    }
    auto ps = params(text.substr(c.Cmdlet.size()));
    if (!ps || !knownParams(*ps, c.Names)) {
      return std::nullopt;
    }
    return Stmt{StmtKind::Assign, {}, std::string(c.Cmdlet), std::move(*ps), false};
  }
  return std::nullopt;
}

std::optional<std::vector<Stmt>> parseTaskScript(std::string_view script) {
  std::vector<Stmt> out;
  bool registers = false;
  for (std::string_view s : statements(script)) {
    if (s == "$ErrorActionPreference = 'Stop'") {
      out.push_back(Stmt{StmtKind::StopOnError, {}, {}, {}, false});
      continue;
    }
    if (s.starts_with("$")) {
      const auto eq = s.find(" = ");
      if (eq == std::string_view::npos) {
        return std::nullopt;
      }
      auto st = call(s.substr(eq + 3));
      if (!st || st->Cmdlet == "Register-ScheduledTask") {
        return std::nullopt;
      }
      st->Var = std::string(s.substr(1, eq - 1));
      out.push_back(std::move(*st));
      continue;
    }
    bool outNull = false;
    if (s.ends_with(" | Out-Null")) {
      s.remove_suffix(11);
      outNull = true;
    }
    auto st = call(s);
    if (!st || st->Cmdlet != "Register-ScheduledTask") {
      return std::nullopt;
    }
    st->Kind = StmtKind::Register;
    st->OutNull = outNull;
    out.push_back(std::move(*st));
    registers = true;
  }
  if (!registers) {
    return std::nullopt;
  }
  return out;
}

using Value = std::variant<TaskAction, TaskTrigger, TaskSettings, TaskPrincipal>;

// What one statement came to: a value, a refusal, or a form the model does not know.
struct Outcome {
  std::optional<Value> Val;
  std::optional<TaskError> Err;
  std::string Unknown;  // non-empty: what was not understood
};

Outcome ok(Value v) {
  return Outcome{std::move(v), std::nullopt, {}};
}

Outcome unknown(std::string what) {
  return Outcome{std::nullopt, std::nullopt, std::move(what)};
}

Outcome refused(TaskError e) {
  return Outcome{std::nullopt, std::move(e), {}};
}

Outcome newAction(const std::vector<Param>& ps) {
  TaskAction a;
  const Param* exe = find(ps, "Execute");
  if (exe == nullptr) {
    return unknown("New-ScheduledTaskAction without -Execute");
  }
  auto e = text(exe->Value);
  if (exe->Value == "''") {
    return refused(nullOrEmpty("Execute"));
  }
  if (!e) {
    return unknown("-Execute " + exe->Value);
  }
  a.Execute = *e;
  for (auto [name, field] :
       {std::pair{"Argument", &a.Argument}, std::pair{"WorkingDirectory", &a.WorkingDirectory}}) {
    if (const Param* p = find(ps, name)) {
      auto v = text(p->Value);
      if (!v) {
        return unknown(fmt::format("-{} {}", name, p->Value));
      }
      *field = *v;
    }
  }
  return ok(a);
}

Outcome newTrigger(const std::vector<Param>& ps, base::Time now) {
  const Param* once = find(ps, "Once");
  const Param* startup = find(ps, "AtStartup");
  const Param* atP = find(ps, "At");
  TaskTrigger t;
  if (startup != nullptr) {
    if (once != nullptr || ps.size() != 1) {
      return refused(kAmbiguous);
    }
    t.Kind = TriggerKind::AtStartup;
    return ok(t);
  }
  if (once == nullptr || atP == nullptr) {
    return refused(kAmbiguous);
  }
  auto start = at(atP->Value, now);
  if (!start) {
    return unknown("-At " + atP->Value);
  }
  t.Start = *start;
  for (auto [name, field] : {std::pair{"RepetitionInterval", &t.RepetitionInterval},
                             std::pair{"RepetitionDuration", &t.RepetitionDuration}}) {
    if (const Param* p = find(ps, name)) {
      auto d = span(p->Value);
      if (!d) {
        return unknown(fmt::format("-{} {}", name, p->Value));
      }
      *field = *d;
    }
  }
  return ok(t);
}

Outcome newSettings(const std::vector<Param>& ps) {
  TaskSettings s;
  for (const Param& p : ps) {
    if (same(p.Name, "MultipleInstances")) {
      auto v = enumerator(p.Value, {"Parallel", "Queue", "IgnoreNew"});
      if (!v) {
        return refused(badEnum("MultipleInstances", text(p.Value).value_or(p.Value),
                               "MultipleInstancesEnum", "Parallel, Queue, IgnoreNew"));
      }
      s.MultipleInstances = *v;
    } else if (same(p.Name, "ExecutionTimeLimit")) {
      auto d = span(p.Value);
      if (!d) {
        return unknown("-ExecutionTimeLimit " + p.Value);
      }
      s.ExecutionTimeLimit = *d;
    } else if (!p.Switch) {
      return unknown(fmt::format("-{} {}", p.Name, p.Value));
    } else if (same(p.Name, "AllowStartIfOnBatteries")) {
      s.AllowStartIfOnBatteries = true;
    } else if (same(p.Name, "DontStopIfGoingOnBatteries")) {
      s.DontStopIfGoingOnBatteries = true;
    } else if (same(p.Name, "StartWhenAvailable")) {
      s.StartWhenAvailable = true;
    }
  }
  return ok(s);
}

Outcome newPrincipal(const std::vector<Param>& ps) {
  TaskPrincipal pr;
  const Param* user = find(ps, "UserId");
  if (user == nullptr) {
    return unknown("New-ScheduledTaskPrincipal without -UserId");
  }
  auto u = text(user->Value);
  if (!u) {
    return unknown("-UserId " + user->Value);
  }
  if (u->empty()) {
    return refused(nullOrEmpty("UserId"));
  }
  pr.UserId = *u;
  if (const Param* p = find(ps, "LogonType")) {
    auto v = enumerator(p->Value, {"None", "Password", "S4U", "Interactive", "Group",
                                   "ServiceAccount", "InteractiveOrPassword"});
    if (!v) {
      return refused(badEnum("LogonType", text(p->Value).value_or(p->Value), "LogonTypeEnum",
                             "None, Password, S4U, Interactive, Group, ServiceAccount, "
                             "InteractiveOrPassword"));
    }
    pr.LogonType = *v;
  }
  if (const Param* p = find(ps, "RunLevel")) {
    auto v = enumerator(p->Value, {"Limited", "Highest"});
    if (!v) {
      return refused(badEnum("RunLevel", text(p->Value).value_or(p->Value), "RunLevelEnum",
                             "Limited, Highest"));
    }
    pr.RunLevel = *v;
  }
  return ok(pr);
}

const std::string_view kServiceAccounts[] = {
    "SYSTEM",          "NT AUTHORITY\\SYSTEM",          "S-1-5-18",
    "LOCAL SERVICE",   "NT AUTHORITY\\LOCAL SERVICE",   "S-1-5-19",
    "NETWORK SERVICE", "NT AUTHORITY\\NETWORK SERVICE", "S-1-5-20"};

bool serviceAccount(std::string_view user) {
  return std::any_of(std::begin(kServiceAccounts), std::end(kServiceAccounts),
                     [&](std::string_view a) { return same(a, user); });
}

// Between 1 minute and 31 days, and not longer than the duration, as Task Scheduler requires.
bool repetitionInRange(const TaskTrigger& t) {
  if (!t.RepetitionInterval) {
    return true;
  }
  const base::Duration i = *t.RepetitionInterval;
  if (i < std::chrono::minutes(1) || i > std::chrono::days(31)) {
    return false;
  }
  return !t.RepetitionDuration || *t.RepetitionDuration >= i;
}

// A span as Task Scheduler writes it (ISO 8601: "PT1M", "P3650D", "PT1H30M").
std::string iso(base::Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const auto days = secs / 86400;
  secs %= 86400;
  std::string out = "P";
  if (days != 0) {
    out += fmt::format("{}D", days);
  }
  if (secs != 0) {
    out += "T";
    if (secs >= 3600) {
      out += fmt::format("{}H", secs / 3600);
    }
    if (secs % 3600 >= 60) {
      out += fmt::format("{}M", (secs % 3600) / 60);
    }
    if (secs % 60 != 0) {
      out += fmt::format("{}S", secs % 60);
    }
  }
  return out == "P" ? "PT0S" : out;
}

// A boundary as the cmdlets write it: local time to the second with its offset.
std::string boundaryText(base::Time t) {
  std::string text = base::FormatRFC3339(t);
  const auto dot = text.find('.');
  if (dot != std::string::npos) {
    const auto zone = text.find_first_of("+-Z", dot);
    text.erase(dot, zone - dot);
  }
  if (text.ends_with('Z')) {
    text.replace(text.size() - 1, 1, "+00:00");
  }
  return text;
}

// After the task's name, the product's script that prints a task's content.
constexpr std::string_view kContentTail =
    " -ErrorAction Stop; "
    "ConvertTo-Json -Compress -Depth 4 -InputObject @{ "
    "Enabled = [bool]$t.Settings.Enabled; "
    "Actions = @($t.Actions | ForEach-Object { @{ Execute = [string]$_.Execute; "
    "Arguments = [string]$_.Arguments } }); "
    "Triggers = @($t.Triggers | ForEach-Object { @{ "
    "Kind = [string]$_.CimClass.CimClassName; Enabled = [bool]$_.Enabled; "
    "Start = [string]$_.StartBoundary; End = [string]$_.EndBoundary; "
    "Interval = [string]$_.Repetition.Interval; Duration = [string]$_.Repetition.Duration "
    "} }); "
    "UserId = [string]$t.Principal.UserId; LogonType = [string]$t.Principal.LogonType; "
    "RunLevel = [string]$t.Principal.RunLevel }";

// The product's script that prints a task's content, and the task it names.
std::optional<std::string> contentScriptTask(std::string_view script) {
  constexpr std::string_view head = "$t = Get-ScheduledTask -TaskName ";
  if (!script.starts_with(head)) {
    return std::nullopt;
  }
  ScriptCursor c(script.substr(head.size()));
  auto name = c.Str();
  if (!name) {
    return std::nullopt;
  }
  if (!c.Lit(kContentTail) || !c.AtEnd()) {
    return std::nullopt;
  }
  return name;
}

std::string taskId(int n) {
  return fmt::format("{{{:08X}-5F1B-4C2E-9A3D-{:012X}}}", 0x6A1E0000 + n, n);
}

std::string taskName(std::string_view name) {
  return std::string(name.starts_with('\\') ? name.substr(1) : name);
}

}  // namespace

std::optional<TaskError> PC::RegisterTask(ScheduledTask t, bool force) {
  if (t.Name.empty() || t.Name.find_first_of("/:*?\"<>|\\") != std::string::npos) {
    return TaskError{"The filename, directory name, or volume label syntax is incorrect.",
                     "NotSpecified", "HRESULT 0x8007007b"};
  }
  if (!serviceAccount(t.Principal.UserId) && !same(t.Principal.UserId, "User")) {
    return TaskError{"No mapping between account names and security IDs was done.", "NotSpecified",
                     "HRESULT 0x80070534"};
  }
  const bool needsAdmin =
      serviceAccount(t.Principal.UserId) || t.Principal.RunLevel == "Highest" ||
      std::any_of(t.Triggers.begin(), t.Triggers.end(),
                  [](const TaskTrigger& tr) { return tr.Kind == TriggerKind::AtStartup; });
  if (needsAdmin && !System().Proc.Elevated()) {
    return TaskError{"Access is denied.", "PermissionDenied", "HRESULT 0x80070005"};
  }
  if (!std::all_of(t.Triggers.begin(), t.Triggers.end(), repetitionInRange)) {
    return TaskError{
        "The task XML contains a value which is incorrectly formatted or out of range.",
        "NotSpecified", "HRESULT 0x80041318"};
  }
  if (t.Registered == base::Time()) {
    t.Registered = Now();
  }
  std::lock_guard lock(tasks_.mu);
  auto it = tasks_.tasks.find(t.Name);
  if (it != tasks_.tasks.end() && !force) {
    return TaskError{"Cannot create a file when that file already exists.", "ResourceExists",
                     "HRESULT 0x800700b7"};
  }
  int id = tasks_.nextId++;
  if (it != tasks_.tasks.end()) {
    tasks_.tasks.erase(it);
  }
  const std::string name = t.Name;
  tasks_.tasks.emplace(name, std::move(t));
  machine_.WithRegistry([&](RegKey& hklm) {
    RegKey* tree = &hklm;
    for (const std::string& part : keyParts(TaskCacheTree)) {
      tree = &tree->Subkeys[part];
    }
    RegKey& entry = tree->Subkeys[name];
    if (auto old = entry.Values.find("Id"); old != entry.Values.end()) {
      findKey(hklm, TaskCacheTasks)->Subkeys.erase(std::get<std::string>(old->second));
    }
    entry = RegKey{};
    entry.Values["Id"] = taskId(id);
    entry.Values["Index"] = std::uint32_t{3};
    RegKey* tasks = &hklm;
    for (const std::string& part : keyParts(TaskCacheTasks)) {
      tasks = &tasks->Subkeys[part];
    }
    tasks->Subkeys[taskId(id)].Values["Path"] = "\\" + name;
    return 0;
  });
  return std::nullopt;
}

std::optional<ScheduledTask> PC::Task(std::string_view name) {
  std::lock_guard lock(tasks_.mu);
  const auto it = tasks_.tasks.find(taskName(name));
  if (it == tasks_.tasks.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<ScheduledTask> PC::Tasks() {
  std::lock_guard lock(tasks_.mu);
  std::vector<ScheduledTask> out;
  for (const auto& [name, t] : tasks_.tasks) {
    out.push_back(t);
  }
  return out;
}

bool PC::EditTask(std::string_view name, const std::function<void(ScheduledTask&)>& f) {
  std::lock_guard lock(tasks_.mu);
  const auto it = tasks_.tasks.find(taskName(name));
  if (it == tasks_.tasks.end()) {
    return false;
  }
  f(it->second);
  return true;
}

bool PC::DeleteTask(std::string_view name) {
  std::lock_guard lock(tasks_.mu);
  const auto it = tasks_.tasks.find(taskName(name));
  if (it == tasks_.tasks.end()) {
    return false;
  }
  const std::string key = it->first;
  tasks_.tasks.erase(it);
  machine_.WithRegistry([&](RegKey& hklm) {
    RegKey* tree = findKey(hklm, TaskCacheTree);
    if (tree == nullptr) {
      return 0;
    }
    auto entry = tree->Subkeys.find(key);
    if (entry == tree->Subkeys.end()) {
      return 0;
    }
    if (auto id = entry->second.Values.find("Id"); id != entry->second.Values.end()) {
      if (RegKey* tasks = findKey(hklm, TaskCacheTasks)) {
        if (const auto* s = std::get_if<std::string>(&id->second)) {
          tasks->Subkeys.erase(*s);
        }
      }
    }
    tree->Subkeys.erase(entry);
    return 0;
  });
  return true;
}

void PC::installTaskScheduler() {
  AddScriptForm([this](std::string_view script) -> std::optional<os::Exit> {
    auto stmts = parseTaskScript(script);
    if (!stmts) {
      return std::nullopt;
    }
    std::map<std::string, Value, CaseLess> vars;
    bool stop = false;
    bool lastFailed = false;
    std::string out;
    for (const Stmt& st : *stmts) {
      Outcome o;
      switch (st.Kind) {
        case StmtKind::StopOnError:
          stop = true;
          lastFailed = false;
          continue;
        case StmtKind::Assign:
          if (st.Cmdlet == "New-ScheduledTaskAction") {
            o = newAction(st.Params);
          } else if (st.Cmdlet == "New-ScheduledTaskTrigger") {
            o = newTrigger(st.Params, Now());
          } else if (st.Cmdlet == "New-ScheduledTaskSettingsSet") {
            o = newSettings(st.Params);
          } else {
            o = newPrincipal(st.Params);
          }
          break;
        case StmtKind::Register: {
          ScheduledTask t;
          const Param* name = find(st.Params, "TaskName");
          const Param* action = find(st.Params, "Action");
          auto n = name != nullptr ? text(name->Value) : std::nullopt;
          auto av = action != nullptr ? varList(action->Value) : std::nullopt;
          if (!n || !av) {
            return Unknown(fmt::format("task script: {}", script));
          }
          t.Name = *n;
          const auto get = [&](std::string_view var, auto* into) {
            const auto it = vars.find(var);
            if (it == vars.end()) {
              return false;
            }
            const auto* v = std::get_if<std::remove_pointer_t<decltype(into)>>(&it->second);
            if (v == nullptr) {
              return false;
            }
            *into = *v;
            return true;
          };
          bool ok = true;
          for (const std::string& v : *av) {
            TaskAction a;
            ok = ok && get(v, &a);
            t.Actions.push_back(a);
          }
          if (const Param* tp = find(st.Params, "Trigger")) {
            auto tv = varList(tp->Value);
            ok = ok && tv.has_value();
            for (const std::string& v : tv.value_or(std::vector<std::string>{})) {
              TaskTrigger tr;
              ok = ok && get(v, &tr);
              t.Triggers.push_back(tr);
            }
          }
          if (const Param* sp = find(st.Params, "Settings")) {
            auto sv = varList(sp->Value);
            ok = ok && sv && sv->size() == 1 && get(sv->front(), &t.Settings);
          }
          if (const Param* pp = find(st.Params, "Principal")) {
            auto pv = varList(pp->Value);
            ok = ok && pv && pv->size() == 1 && get(pv->front(), &t.Principal);
          }
          if (!ok) {
            return Unknown(
                fmt::format("task script with an unset or mistyped variable: {}", script));
          }
          const Param* force = find(st.Params, "Force");
          const std::string registered = t.Name;
          o.Err = RegisterTask(std::move(t), force != nullptr && force->Switch);
          if (!o.Err && !st.OutNull) {
            out += fmt::format(
                "\r\nTaskPath                                       TaskName                    "
                "      State\r\n--------                                       --------      "
                "                    -----\r\n\\                                              {:<"
                "33} Ready\r\n\r\n\r\n",
                registered);
          }
          break;
        }
      }
      if (!o.Unknown.empty()) {
        return Unknown(fmt::format("task script ({}): {}", o.Unknown, script));
      }
      lastFailed = o.Err.has_value();
      if (o.Err) {
        out += PrintTaskError(st.Cmdlet, *o.Err);
        if (stop) {
          return os::Exit{1, out};
        }
        continue;
      }
      if (o.Val) {
        vars.insert_or_assign(st.Var, std::move(*o.Val));
      } else if (st.Kind == StmtKind::Assign) {
        vars.erase(st.Var);
      }
    }
    return os::Exit{lastFailed ? 1 : 0, out};
  });

  // Get-ScheduledTask, printing the task's content as the product's script selects it.
  AddScriptForm([this](std::string_view script) -> std::optional<os::Exit> {
    auto name = contentScriptTask(script);
    if (!name) {
      return std::nullopt;
    }
    auto t = Task(*name);
    if (!t) {
      return os::Exit{
          1, PrintTaskError(
                 "Get-ScheduledTask",
                 {fmt::format("No MSFT_ScheduledTask objects found with property 'TaskName' "
                              "equal to '{}'.  Verify the value of the property and retry.",
                              *name),
                  "ObjectNotFound", "CmdletizationQuery_NotFound_TaskName"})};
    }
    nlohmann::ordered_json actions = nlohmann::ordered_json::array();
    for (const TaskAction& a : t->Actions) {
      actions.push_back({{"Execute", a.Execute}, {"Arguments", a.Argument}});
    }
    nlohmann::ordered_json triggers = nlohmann::ordered_json::array();
    for (const TaskTrigger& tr : t->Triggers) {
      const bool once = tr.Kind == TriggerKind::Once;
      triggers.push_back({{"Kind", once ? "MSFT_TaskTimeTrigger" : "MSFT_TaskBootTrigger"},
                          {"Enabled", tr.Enabled},
                          {"Start", once ? boundaryText(tr.Start) : ""},
                          {"End", tr.End ? boundaryText(*tr.End) : ""},
                          {"Interval", tr.RepetitionInterval ? iso(*tr.RepetitionInterval) : ""},
                          {"Duration", tr.RepetitionDuration ? iso(*tr.RepetitionDuration) : ""}});
    }
    const nlohmann::ordered_json j = {{"Enabled", t->Enabled},
                                      {"Actions", actions},
                                      {"Triggers", triggers},
                                      {"UserId", t->Principal.UserId},
                                      {"LogonType", t->Principal.LogonType},
                                      {"RunLevel", t->Principal.RunLevel}};
    return os::Exit{0, j.dump() + "\r\n"};
  });

  SetTool("schtasks", [this](std::span<const std::string> args) {
    if (args.size() != 4 || !same(args[0], "/Delete") || !same(args[1], "/TN") ||
        !same(args[3], "/F")) {
      return Unknown(fmt::format("schtasks.exe {}", fmt::join(args, " ")));
    }
    auto t = Task(args[2]);
    if (!t) {
      return os::Exit{1, "ERROR: The system cannot find the file specified.\r\n"};
    }
    if (!same(t->Principal.UserId, "User") && !System().Proc.Elevated()) {
      return os::Exit{1, "ERROR: Access is denied.\r\n"};
    }
    DeleteTask(args[2]);
    return os::Exit{0,
                    fmt::format("SUCCESS: The scheduled task \"{}\" was successfully deleted.\r\n",
                                taskName(args[2]))};
  });
}

}  // namespace hushgate::fakewin
