#include "winsys/teardown.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "winsys/admin.h"
#include "winsys/internal/adapters.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/firewall.h"
#include "winsys/internal/tasks.h"
#include "winsys/internal/teardown.h"
#include "winsys/internal/vault.h"
#include "winsys/run.h"
#include "winsys/store.h"

namespace hushgate::winsys {
namespace {

void schtasksDelete(os::System& sys, std::string_view name) {
  const std::string args[] = {"/Delete", "/TN", std::string(name), "/F"};
  (void)run(sys.Run, SchtasksExe, args, ToolLimit);
}

// Text that cmd.exe takes literally inside double quotes: it ends a quoted part at a quote
// and expands %NAME% even there.
bool cmdQuotable(std::string_view path) {
  return path.find_first_of("\"%") == std::string_view::npos;
}

// Starts `commandLine` (for cmd.exe) hidden in the background.
base::Status startCmd(os::System& sys, const std::string& commandLine) {
  return sys.Run.Start(systemTool(sys.Run, CmdExe), commandLine);
}

base::Status startCleanup(os::System& sys, std::string_view a, std::string_view b) {
  const auto line = cleanupCommand(a, b);
  if (!line) {
    return base::Fail(
        base::Errorf("cleanup of {} and {}: a folder name cmd.exe cannot quote", a, b));
  }
  return startCmd(sys, *line);
}

}  // namespace

void deleteTask(os::System& sys) {
  schtasksDelete(sys, watchdogTaskName);
}

void deleteRescueTask(os::System& sys) {
  schtasksDelete(sys, rescueTaskName);
}

void deleteARP(os::System& sys) {
  (void)sys.Reg.DeleteKey(arpKey);
}

void deleteShortcut(os::System& sys) {
  (void)sys.FS.Remove(shortcutPath(sys));
}

void removePolicies(os::System& sys) {
  for (const regValue& v : policyValues) {
    (void)sys.Reg.DeleteValue(v.Key, v.Name);
  }
}

void deleteService(os::System& sys) {
  auto scm = sys.Services.Connect();
  if (!scm) {
    return;
  }
  if (auto svc = (*scm)->Open(ServiceName, os::ServiceAccess::Delete)) {
    (void)(*svc)->Delete();
  }
}

void restoreProgramAccess(os::System& sys, const Paths& p) {
  const std::string args[] = {p.InstallDir, "/grant:r", "*S-1-5-32-544:(OI)(CI)F"};
  (void)run(sys.Run, IcaclsExe, args, ToolLimit);
}

void restoreDataAccess(os::System& sys, const Paths& p) {
  if (!fileExists(sys.FS, p.DataDir)) {
    return;
  }
  const std::string args[] = {p.DataDir, "/grant:r", "*S-1-5-32-544:(OI)(CI)F"};
  (void)run(sys.Run, IcaclsExe, args, ToolLimit);
}

std::string cleanupScript(std::string_view a, std::string_view b) {
  return fmt::format(
      "for /l %i in (1,1,150) do @((if not exist \"{0}\" if not exist \"{1}\" exit) & "
      "rmdir /s /q \"{0}\" >nul 2>&1 & rmdir /s /q \"{1}\" >nul 2>&1 & "
      "ping -n 3 127.0.0.1 >nul)",
      a, b);
}

std::optional<std::string> cleanupCommand(std::string_view a, std::string_view b) {
  if (!cmdQuotable(a) || !cmdQuotable(b)) {
    return std::nullopt;
  }
  return "cmd.exe /c " + cleanupScript(a, b);
}

base::Status scheduleCleanup(os::System& sys, const Paths& p) {
  return startCleanup(sys, p.InstallDir, p.DataDir);
}

base::Status Teardown(os::System& sys, const Paths& p, state::Store& store,
                      const TeardownOptions& opts) {
  if (opts.StopFirst) {
    restoreDataAccess(sys, p);
  }
  // The road first, in the same record, which keeps all the teardown needs (adapters' DNS).
  state::Settings kept;
  const base::Status marked = store.Update([&kept](state::Settings& st) -> base::Status {
    st.Road = std::string(state::RoadTeardown);
    kept = st;
    return {};
  });
  if (!marked && opts.Known != nullptr) {
    kept = *opts.Known;
  }

  // Name resolution back first. Until it is, everything that protects stays, and so does
  // everything that can give it back later (the service finishing this road, the rescue task).
  if (base::Status restored = restoreDNS(sys, kept); !restored) {
    return restored;
  }
  // The DNS rules left behind would keep the restored servers from answering (a public one is
  // never let through): until they are gone, the service and the rescue task stay to finish.
  if (base::Status removed = removeFirewall(sys); !removed) {
    return removed;
  }
  removePolicies(sys);
  FlushDNSCache(sys);
  deleteTask(sys);
  if (!opts.KeepProgram) {
    deleteShortcut(sys);
    deleteARP(sys);
  }
  if (opts.StopFirst) {
    stopService(sys);
  }
  deleteService(sys);
  deleteRescueTask(sys);

  const base::Status scrubbed = store.Update([](state::Settings& st) -> base::Status {
    st = state::Settings{};
    return {};
  });
  if (!scrubbed) {
    // An unreadable record must not outlive protection: an empty one replaces it.
    (void)store.Save(state::Settings{});
  }
  // Should the background deletion fail, the emptied record stays readable to a new install.
  restoreDataAccess(sys, p);
  base::Status cleanup;
  if (opts.KeepProgram) {
    restoreProgramAccess(sys, p);
    cleanup = startCleanup(sys, p.DataDir, p.DataDir);
  } else {
    cleanup = scheduleCleanup(sys, p);
  }
  if (!cleanup) {
    base::Logf("cleanup: {}", cleanup.error().Text());
  }
  return {};
}

std::string installLockPath(const Paths& p) {
  return JoinPath(p.DataDir, {"install.lock"});
}

base::Status FinishRoad(os::System& sys, const Paths& p) {
  // With no service there is nothing to keep the data folder closed for, and a removal killed
  // after the lock-down may have left it closed to administrators: its owner opens it again.
  // (While the service is there, its next full pass closes it again anyway.)
  if (!serviceRegistered(sys)) {
    restoreDataAccess(sys, p);
  }
  // Loaded even without a file when the vault is there: a save killed between the vault and
  // the file left the record in the vault only. (A load would make the vault's key.)
  if (auto info = sys.FS.Stat(p.StatePath); !info) {
    // Closed to this process (the service runs and keeps it so): nothing to finish from here.
    // A load would take the unreadable file for a damaged one.
    if (!isNotExist(info.error()) || !sys.Reg.OpenKey(VaultKey)) {
      return {};
    }
  }
  auto store = NewStore(p, sys);
  auto s = store->Get().Load();
  if (!s) {
    return {};  // nothing can be finished from a record that cannot be read
  }
  bool finish = s->Road == state::RoadTeardown;
  if (!finish && s->Installed && !s->InstallPendingSince.IsZero()) {
    // The installer holds its lock file while it runs; a free lock means it was killed.
    auto running = sys.FS.Lock(installLockPath(p), base::Duration::zero());
    finish = running.has_value();
  }
  if (!finish) {
    return {};
  }
  base::Logf("finishing the removal of protection that an earlier run left unfinished");
  return Teardown(sys, p, store->Get(), {.StopFirst = true, .KeepProgram = true, .Known = nullptr});
}

base::Status RemoveProgram(os::System& sys, const Paths& p, const Progress& logf) {
  if (!IsAdmin(sys)) {
    return base::Fail(base::Errorf("removing needs administrator rights"));
  }
  if (base::Status finished = FinishRoad(sys, p); !finished) {
    base::Logf("remove-files: {}", finished.error().Text());
  }
  if (turnedOnOrUnknown(sys, p)) {
    return base::Fail(base::Errorf(
        "Hushgate is turned on; it can only be removed from the app, and the lock rules apply"));
  }
  logf("Removing the program");
  const std::string kill[] = {"/F", "/IM", "Hushgate.exe"};
  (void)run(sys.Run, TaskkillExe, kill, ToolLimit);
  deleteShortcut(sys);
  deleteARP(sys);
  restoreProgramAccess(sys, p);
  if (base::Status st = scheduleCleanup(sys, p); !st) {
    base::Logf("remove-files: {}", st.error().Text());
  }
  return {};
}

void RemoveSetupFolderLater(os::System& sys, std::string_view dir) {
  std::string temp = sys.Proc.Env("TMP");
  if (temp.empty()) {
    temp = sys.Proc.Env("TEMP");
  }
  if (temp.empty() || dir.empty() || !cmdQuotable(dir)) {
    return;
  }
  const std::string folder = JoinPath(ParentPath(dir), {FileName(dir)});
  const std::string tempDir = JoinPath(ParentPath(temp), {FileName(temp)});
  if (!base::ToLowerASCII(FileName(folder)).starts_with("hushgate-setup") ||
      base::ToLowerASCII(ParentPath(folder)) != base::ToLowerASCII(tempDir)) {
    return;
  }
  (void)startCmd(sys,
                 fmt::format("cmd.exe /c ping -n 15 127.0.0.1 >nul & rmdir /s /q \"{}\"", folder));
}

}  // namespace hushgate::winsys
