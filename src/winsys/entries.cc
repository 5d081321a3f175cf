#include "winsys/internal/entries.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "base/version.h"
#include "os/command_line.h"
#include "os/errors.h"
#include "winsys/internal/files.h"
#include "winsys/internal/tasks.h"
#include "winsys/run.h"
#include "winsys/store.h"

namespace hushgate::winsys {
namespace {

// Windows demands the Start right, besides ChangeConfig, from whoever sets a recovery action that
// restarts the service. Without it SetRecoveryActions would be refused on this handle.
constexpr auto kOpenToRepair =
    os::ServiceAccess::QueryConfig | os::ServiceAccess::ChangeConfig | os::ServiceAccess::Start;

// Shared by createService and repairServiceConfig, so a repaired service gets the same restart
// actions as a new one. The number of actions must stay above 2, or serviceConfigOK would reject
// the result on each check.
os::Recovery recovery() {
  os::Recovery r;
  r.ResetPeriod = recoveryReset;
  for (int i = 0; i < recoveryActions; ++i) {
    r.Actions.push_back({os::RecoveryKind::Restart, recoveryDelay});
  }
  return r;
}

// The error of reading the file information of `path`, if any.
base::Status statFile(os::Files& files, const std::string& path) {
  auto info = files.Stat(path);
  if (!info) {
    return std::unexpected(std::move(info.error()));
  }
  return {};
}

}  // namespace

bool turnedOnOrUnknown(os::System& sys, const Paths& paths) {
  base::Status key = sys.Reg.OpenKey(serviceKey);
  if (key) {
    return true;
  }
  if (!isNotExist(key.error()) || serviceRegistered(sys)) {
    return true;
  }
  base::Status file = statFile(sys.FS, paths.StatePath);
  if (!file) {
    return !base::Is(file.error(), os::ErrNotFound);
  }
  auto store = NewStore(paths, sys);
  auto settings = store->Get().Load();
  if (!settings) {
    return true;
  }
  return settings->Installed;
}

std::string servicePath(std::string_view exe) {
  return os::QuoteArg(exe) + " service";
}

base::Status createService(os::System& sys, std::string_view exe) {
  auto scm = sys.Services.Connect({.Create = true});
  if (!scm) {
    return std::unexpected(std::move(scm.error()));
  }
  os::ServiceDefinition def;
  def.Name = std::string(ServiceName);
  def.Description = std::string(serviceDescription);
  def.Config.Start = os::StartType::Auto;
  def.Config.ErrorControl = 0;
  def.Config.CommandLine = servicePath(exe);
  def.Config.DisplayName = std::string(serviceDisplayName);
  auto svc = (*scm)->Create(def);
  if (!svc) {
    return std::unexpected(std::move(svc.error()));
  }
  if (base::Status st = (*svc)->SetRecoveryActions(recovery()); !st) {
    return st;
  }
  (void)(*svc)->SetRecoveryOnNonCrash(true);
  return (*svc)->Start();
}

base::Status hardenService(os::System& sys) {
  // Already hardened (by the service's own pass): an administrator could not set it again.
  if (const auto ok = servicePermissionsOK(sys); ok && *ok) {
    return {};
  }
  const std::string args[] = {"sdset", std::string(ServiceName), std::string(serviceSDDL)};
  return run(sys.Run, scExe, args, ToolLimit).Status;
}

ServiceRun EnsureServiceRunning(os::System& sys) {
  auto scm = sys.Services.Connect();
  if (!scm) {
    return {false, std::unexpected(std::move(scm.error()))};
  }
  auto svc = (*scm)->Open(ServiceName, os::ServiceAccess::QueryStatus | os::ServiceAccess::Start);
  if (!svc) {
    // Only a missing service is "not registered"; one we may not open is there.
    if (isNotExist(svc.error())) {
      return {false, {}};
    }
    return {true, std::unexpected(std::move(svc.error()))};
  }
  auto status = (*svc)->Query();
  if (!status) {
    return {true, std::unexpected(std::move(status.error()))};
  }
  if (status->State == os::ServiceState::Stopped) {
    return {true, (*svc)->Start()};
  }
  return {true, {}};
}

void stopService(os::System& sys, base::Duration poll) {
  auto scm = sys.Services.Connect();
  if (!scm) {
    return;
  }
  auto svc = (*scm)->Open(ServiceName, os::ServiceAccess::Stop | os::ServiceAccess::QueryStatus);
  if (!svc) {
    return;
  }
  (void)(*svc)->Stop();
  for (int i = 0; i < 20; ++i) {
    auto status = (*svc)->Query();
    if (!status || status->State == os::ServiceState::Stopped) {
      return;
    }
    base::Pause(poll);
  }
}

bool serviceRegistered(os::System& sys) {
  auto scm = sys.Services.Connect();
  return scm && (*scm)->Open(ServiceName, os::ServiceAccess::QueryStatus).has_value();
}

bool serviceConfigOK(os::StartType start, std::string_view commandLine, std::string_view exe) {
  return start == os::StartType::Auto &&
         base::ToLowerASCII(base::TrimSpace(commandLine)) == base::ToLowerASCII(servicePath(exe));
}

bool recoveryOK(const os::Recovery& r, bool nonCrash) {
  return nonCrash && r == recovery();
}

ServiceRepair repairServiceConfig(os::System& sys, std::string_view exe) {
  auto scm = sys.Services.Connect();
  if (!scm) {
    return {.Status = std::unexpected(std::move(scm.error()))};
  }
  auto svc = (*scm)->Open(ServiceName, kOpenToRepair);
  if (!svc) {
    // Nothing to repair only when there is no service; a refused open is a failure.
    if (isNotExist(svc.error())) {
      return {};
    }
    return {.Status = std::unexpected(std::move(svc.error()))};
  }
  auto config = (*svc)->Config();
  if (!config) {
    return {.Status = std::unexpected(std::move(config.error()))};
  }
  const os::Recovery actions = (*svc)->RecoveryActions().value_or(os::Recovery{});
  const bool nonCrash = (*svc)->RecoveryOnNonCrash().value_or(false);
  ServiceRepair out;
  out.RecoveryWrong = !recoveryOK(actions, nonCrash);
  if (!serviceConfigOK(config->Start, config->CommandLine, exe)) {
    os::ServiceConfig fixed = *config;
    fixed.Start = os::StartType::Auto;
    fixed.CommandLine = servicePath(exe);
    if (base::Status st = (*svc)->SetConfig(fixed); !st) {
      out.Status = std::move(st);
      return out;
    }
    out.Repaired = out.ConfigRepaired = true;
  }
  if (out.RecoveryWrong) {
    if (base::Status st = (*svc)->SetRecoveryActions(recovery()); !st) {
      out.Status = std::move(st);
      return out;
    }
    (void)(*svc)->SetRecoveryOnNonCrash(true);
    out.Repaired = out.RecoveryRepaired = true;
  }
  return out;
}

namespace {

// One access list entry: type, flags, rights as a mask, account.
struct ace {
  std::string Type, Flags;
  std::uint32_t Rights = 0;
  std::string Sid;
  friend bool operator==(const ace&, const ace&) = default;
};

std::optional<std::uint32_t> rightsOf(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), v, 16);
    if (ec != std::errc() || end != text.data() + text.size() || text.size() == 2) {
      return std::nullopt;
    }
    return v;
  }
  constexpr std::pair<std::string_view, std::uint32_t> letters[] = {
      {"CC", 0x1},         {"DC", 0x2},        {"LC", 0x4},        {"SW", 0x8},
      {"RP", 0x10},        {"WP", 0x20},       {"DT", 0x40},       {"LO", 0x80},
      {"CR", 0x100},       {"SD", 0x10000},    {"RC", 0x20000},    {"WD", 0x40000},
      {"WO", 0x80000},     {"GA", 0x10000000}, {"GX", 0x20000000}, {"GW", 0x40000000},
      {"GR", 0x80000000u}, {"KA", 0xF003F},    {"FA", 0x1F01FF}};
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view two = text.substr(i, 2);
    const auto it = std::find_if(std::begin(letters), std::end(letters),
                                 [&](const auto& l) { return l.first == two; });
    if (it == std::end(letters)) {
      return std::nullopt;
    }
    mask |= it->second;
  }
  return mask;
}

std::optional<std::vector<ace>> accessList(std::string_view sddl) {
  const auto d = sddl.find("D:");
  if (d == std::string_view::npos) {
    return std::nullopt;
  }
  sddl.remove_prefix(d + 2);
  sddl = sddl.substr(0, sddl.find("S:"));
  sddl.remove_prefix(std::min(sddl.find('('), sddl.size()));  // the list's flags
  std::vector<ace> out;
  while (!sddl.empty()) {
    const auto close = sddl.find(')');
    if (sddl.front() != '(' || close == std::string_view::npos) {
      return std::nullopt;
    }
    const std::vector<std::string> f = base::Split(sddl.substr(1, close - 1), ';');
    if (f.size() != 6) {
      return std::nullopt;
    }
    const auto rights = rightsOf(f[2]);
    if (!rights) {
      return std::nullopt;
    }
    out.push_back({f[0], f[1], *rights, f[5]});
    sddl.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace

bool sameAccessList(std::string_view a, std::string_view b) {
  const auto x = accessList(a);
  const auto y = accessList(b);
  return x && y && *x == *y;
}

base::Result<bool> servicePermissionsOK(os::System& sys) {
  auto scm = sys.Services.Connect();
  if (!scm) {
    return std::unexpected(std::move(scm.error()));
  }
  auto svc = (*scm)->Open(ServiceName, os::ServiceAccess::ReadControl);
  if (!svc) {
    if (isNotExist(svc.error())) {
      return true;
    }
    return std::unexpected(std::move(svc.error()));
  }
  auto sddl = (*svc)->Permissions();
  if (!sddl) {
    return std::unexpected(std::move(sddl.error()));
  }
  return sameAccessList(*sddl, serviceSDDL);
}

base::Status protectServiceKey(os::System& sys) {
  return sys.Reg.ApplySDDL(serviceKey, serviceKeySDDL);
}

base::Status writeARP(os::System& sys, const Paths& paths) {
  if (base::Status st = sys.Reg.CreateKey(arpKey); !st) {
    return st;
  }
  const std::string uninstall = fileExists(sys.FS, paths.UIExe)
                                    ? fmt::format("\"{}\" -uninstall", paths.UIExe)
                                    : fmt::format("\"{}\" uninstall", paths.Exe);
  const std::pair<std::string_view, std::string> texts[] = {
      {"DisplayName", "Hushgate"},
      {"Publisher", "Hushgate"},
      {"DisplayVersion", std::string(base::Version())},
      {"InstallLocation", paths.InstallDir},
      {"DisplayIcon", paths.UIExe},
      {"UninstallString", uninstall},
  };
  for (const auto& [name, value] : texts) {
    if (base::Status st = sys.Reg.SetString(arpKey, name, value); !st) {
      return st;
    }
  }
  (void)sys.Reg.SetDWord(arpKey, "NoModify", 1);
  (void)sys.Reg.SetDWord(arpKey, "NoRepair", 1);
  return {};
}

// Tests only that the key opens; the values inside are not compared.
bool arpOK(os::System& sys) {
  return sys.Reg.OpenKey(arpKey).has_value();
}

base::Status applyPolicies(os::System& sys) {
  for (const regValue& v : policyValues) {
    if (base::Status st = sys.Reg.CreateKey(v.Key); !st) {
      return st;
    }
    base::Status st = v.IsText ? sys.Reg.SetString(v.Key, v.Name, v.Text)
                               : sys.Reg.SetDWord(v.Key, v.Name, v.Number);
    if (!st) {
      return st;
    }
  }
  return {};
}

// Walks the same table that applyPolicies writes, so a new table entry is both set and checked. A
// value that is missing, unreadable or different makes the whole answer false.
bool policiesOK(os::System& sys) {
  for (const regValue& v : policyValues) {
    if (!sys.Reg.OpenKey(v.Key)) {
      return false;
    }
    if (v.IsText) {
      auto text = sys.Reg.GetString(v.Key, v.Name);
      if (!text || *text != v.Text) {
        return false;
      }
    } else {
      auto number = sys.Reg.GetDWord(v.Key, v.Name);
      if (!number || *number != v.Number) {
        return false;
      }
    }
  }
  return true;
}

std::string shortcutPath(os::System& sys) {
  std::string programData = sys.Proc.Env("ProgramData");
  if (programData.empty()) {
    programData = "C:\\ProgramData";
  }
  return JoinPath(programData, {"Microsoft", "Windows", "Start Menu", "Programs", "Hushgate.lnk"});
}

void createShortcut(os::System& sys, const Paths& paths) {
  if (!fileExists(sys.FS, paths.UIExe)) {
    return;
  }
  const std::string script = fmt::format(
      "$s=(New-Object -ComObject WScript.Shell).CreateShortcut({}); $s.TargetPath={}; "
      "$s.WorkingDirectory={}; $s.Save()",
      psq(shortcutPath(sys)), psq(paths.UIExe), psq(paths.InstallDir));
  (void)powershell(sys.Run, script, ScriptLimit);
}

base::Status RefreshWatchdogTask(os::System& sys, const Paths& paths) {
  // A clock set back delays every "once, then every minute" trigger by as much: both tasks.
  base::Status rescue = createRescueTask(sys, paths);
  if (base::Status st = statFile(sys.FS, paths.GuardExe); !st) {
    return st;
  }
  if (base::Status st = createTask(sys, paths.GuardExe); !st) {
    return st;
  }
  return rescue;
}

}  // namespace hushgate::winsys
