#include "winsys/install.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/context.h"
#include "blocklist/list.h"
#include "os/clock.h"
#include "userblock/listbuild.h"
#include "userblock/userblock.h"
#include "winsys/admin.h"
#include "winsys/enforce.h"
#include "winsys/health.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/rescue.h"
#include "winsys/internal/tasks.h"
#include "winsys/run.h"
#include "winsys/store.h"

namespace hushgate::winsys {
namespace {

// The user's sites that may be blocked, each dated `at`.
std::vector<state::UserBlock> installSites(std::span<const std::string> sites,
                                           std::string_view listText, base::Time at) {
  // Returns early so that an install without sites never parses the block list.
  if (sites.empty()) {
    return {};
  }
  const blocklist::List list =
      blocklist::List::Parse(listText.empty() ? blocklist::Embedded() : listText);
  const std::vector<std::string> critical = userblock::listbuild::Critical();
  const std::vector<std::string> popular = userblock::listbuild::Popular();
  std::vector<state::UserBlock> out;
  for (std::string& domain : userblock::Clean(sites, &list, critical, popular)) {
    out.push_back({std::move(domain), at});
  }
  return out;
}

// Leaves only files (and the shortcut) behind when it fails, no system object, so a failure here
// needs no undo.
base::Status copyProgram(os::System& sys, const Paths& p, const std::string& self,
                         const Progress& logf) {
  logf(fmt::format("Copying program to {}", p.InstallDir));
  for (const std::string& dir : {p.InstallDir, p.DataDir}) {
    if (base::Status st = sys.FS.MakeFolders(dir); !st) {
      return st;
    }
  }
  if (base::Status st = copyFile(sys.FS, self, p.Exe); !st) {
    return st;
  }
  const std::string ui = JoinPath(ParentPath(self), {"Hushgate.exe"});
  if (fileExists(sys.FS, ui)) {
    if (base::Status st = copyFile(sys.FS, ui, p.UIExe); !st) {
      return st;
    }
    createShortcut(sys, p);
  }
  return {};
}

// Everything after the first save: what needs undoing when it fails. `known` follows the
// settings as last read, for an undo that cannot read them any more.
base::Status protect(os::System& sys, const Paths& p, state::Store& store, bool dev,
                     const InstallOptions& opts, const InstallHooks& hooks, const Progress& logf,
                     state::Settings& known) {
  const auto sleep = [&hooks](base::Duration d) {
    if (hooks.Sleep) {
      hooks.Sleep(d);
    } else {
      base::Pause(d);
    }
  };

  logf("Checking the program with Windows Defender");
  if (opts.SimulateAV) {
    return base::Fail(errAntivirus);
  }
  for (const std::string& file : {p.Exe, p.UIExe}) {
    if (fileExists(sys.FS, file) && defenderObjects(sys, file)) {
      return base::Fail(errAntivirus);
    }
  }

  logf("Setting up the safety net");
  for (const std::string& note : rescueNotes(p)) {
    (void)sys.FS.Remove(note);
  }
  auto st = store.Load();
  if (!st) {
    return std::unexpected(std::move(st.error()));
  }
  if (base::Status w = writeRescueFiles(sys, p, *st, {.Grace = true}); !w) {
    return w;
  }
  if (base::Status t = createRescueTask(sys, p); !t) {
    return t;
  }
  // No service runs yet: the installer is the only writer, and Update keeps the identity the
  // first save gave the record.
  if (base::Status s = store.Update([](state::Settings& rec) -> base::Status {
        rec.RescueTaskVersion = rescueTaskVersion;
        return {};
      });
      !s) {
    return s;
  }
  const std::string hash = sha256File(sys.FS, p.Exe);
  if (hash.empty()) {
    return base::Fail(base::Errorf("read {}: the program file cannot be read", p.Exe));
  }
  if (base::Status c = copyInto(sys.FS, p.Exe, p.GuardExe); !c) {
    return c;
  }
  if (base::Status s = store.Update([&hash](state::Settings& rec) -> base::Status {
        rec.ExeHash = hash;
        return {};
      });
      !s) {
    return s;
  }

  logf("Starting service");
  if (base::Status s = createService(sys, p.Exe); !s) {
    return s;
  }

  // One budget for the rest, tools and waits alike (see InstallFinishLimit).
  const std::function<base::Duration()> clock =
      hooks.Clock ? hooks.Clock : std::function<base::Duration()>(os::SinceBoot);
  BoundedRunner bounded(sys.Run, clock, InstallFinishLimit);
  os::System fin = withRunner(sys, bounded);
  const base::Duration deadline = clock() + InstallFinishLimit;

  logf("Waiting for protections to be applied");
  std::vector<std::string> missing;
  for (int i = 1; i <= VerifyTries; ++i) {
    missing = Verify(fin);
    if (missing.empty() || clock() >= deadline) {
      break;
    }
    if (i < VerifyTries) {
      sleep(VerifyPause);
    }
  }
  if (!missing.empty()) {
    return base::Fail(base::Errorf("these protections did not come up: {} (see {})",
                                   fmt::join(missing, ", "), p.LogPath));
  }

  logf("Checking that the internet works through the filter");
  bool works = false;
  for (int i = 1; i <= FilterTries && !works && clock() < deadline; ++i) {
    works = hooks.FilterWorks ? hooks.FilterWorks() : FilterWorks();
    if (!works && i < FilterTries) {
      sleep(FilterPause);
    }
  }
  if (!works) {
    return base::Fail(ErrFilterUnreachable);
  }

  // The mark goes while the data folder is still open to this process (the lock-down closes
  // it to administrators). Through Update, never a save of an older copy; refused when the
  // service has begun to remove this install (its guard ran out first). The record as
  // cleared is kept for an undo that can no longer read it.
  if (base::Status cleared = store.Update([&known](state::Settings& rec) -> base::Status {
        if (rec.Road == state::RoadTeardown) {
          return base::Fail(ErrInstallRemoved);
        }
        rec.InstallPendingSince = {};
        known = rec;
        return {};
      });
      !cleared) {
    return cleared;
  }
  // From here on the service's full passes also lock the folders down and harden the service
  // when they find them open, so an installer killed now still leaves the PC protected.
  logf("Locking down files");
  if (base::Status l = lockDownFiles(fin, p, dev); !l) {
    return l;
  }
  if (!dev) {
    logf("Protecting the service from being stopped");
    if (base::Status h = hardenService(fin); !h) {
      return h;
    }
  }
  return {};
}

}  // namespace

bool HasDevOptions(const InstallOptions& o) {
  // Compares with zero rather than testing for a positive value, so a LeaseMinutes of -5 also
  // counts as a test option.
  return o.Dev || o.Lock.TermMinutes != 0 || o.Lock.DelayMinutes != 0 ||
         o.Lock.WindowMinutes != 0 || o.LeaseMinutes != 0 || o.SimulateAV;
}

base::Status refuseIfTurnedOn(os::System& sys, const Paths& paths) {
  if (turnedOnOrUnknown(sys, paths)) {
    return base::Fail(ErrAlreadyInstalled);
  }
  return {};
}

base::Status Install(os::System& sys, const InstallOptions& opts, const Progress& logf,
                     const InstallHooks& hooks) {
  if (!IsAdmin(sys)) {
    return base::Fail(ErrInstallNeedsAdmin);
  }
  const Paths p = DefaultPaths(sys.Proc);
  // An earlier installer or removal killed half-way is finished before anything is decided.
  if (base::Status finished = FinishRoad(sys, p); !finished) {
    logf(fmt::format("An earlier removal could not be finished ({})", finished.error().Text()));
  }
  const auto store = NewStore(p, sys);
  if (base::Status st = refuseIfTurnedOn(sys, p); !st) {
    return st;
  }
  if (HasDevOptions(opts) && !hooks.IsTestBuild) {
    return base::Fail(ErrDevOptions);
  }

  const base::Time now = sys.Now();
  state::Settings st;
  st.Installed = true;
  st.InstalledAt = now;
  st.Dev = opts.Dev;
  st.UserBlocks = installSites(opts.Sites, hooks.ListText, now.Add(-InstallSitesAge));
  if (!opts.Dev) {
    auto lk = lock::New(opts.Lock, now);
    if (!lk) {
      return std::unexpected(std::move(lk.error()));
    }
    st.Lock = std::move(*lk);
  }
  if (opts.LeaseMinutes > 0) {
    if (opts.LeaseMinutes > MaxLeaseMinutes) {
      return base::Fail(ErrLeaseTooLong);
    }
    st.LeaseEndsAt = now.Add(std::chrono::minutes(opts.LeaseMinutes));
  }

  auto self = sys.Proc.ExePath();
  if (!self) {
    return std::unexpected(std::move(self.error()));
  }
  // A failed install deletes the program folder only when this install put the program there.
  const bool keep = fileExists(sys.FS, p.Exe) && fileExists(sys.FS, p.UIExe);
  if (base::Status c = copyProgram(sys, p, *self, logf); !c) {
    return c;
  }
  // Held until this process ends: a later installer or remover that finds the install mark
  // with this lock free knows the install was killed and undoes it.
  auto running = sys.FS.Lock(installLockPath(p), base::Duration::zero());
  if (!running) {
    return base::Fail(base::Wrap(std::move(running.error()), "another installation runs"));
  }
  st.InstallPendingSince = now;
  if (base::Status s = store->Get().Save(st); !s) {
    return s;
  }

  state::Settings known = st;
  base::Status done = protect(sys, p, store->Get(), opts.Dev, opts, hooks, logf, known);
  if (!done) {
    logf(fmt::format("Install failed ({}), undoing changes", done.error().Text()));
    (void)Teardown(sys, p, store->Get(), {.StopFirst = true, .KeepProgram = keep, .Known = &known});
    return done;
  }
  return {};
}

std::optional<std::string> mpCmdRun(os::System& sys) {
  const auto envOr = [&sys](std::string_view name, std::string_view fallback) {
    std::string v = sys.Proc.Env(name);
    return v.empty() ? std::string(fallback) : v;
  };
  const std::string platform = JoinPath(envOr("ProgramData", "C:\\ProgramData"),
                                        {"Microsoft", "Windows Defender", "Platform"});
  std::optional<std::string> last;
  auto versions = sys.FS.List(platform);
  for (const std::string& dir : versions ? *versions : std::vector<std::string>{}) {
    const std::string candidate = JoinPath(platform, {dir, "MpCmdRun.exe"});
    if (fileExists(sys.FS, candidate) && (!last || candidate > *last)) {
      last = candidate;
    }
  }
  if (last) {
    return last;
  }
  const std::string fallback =
      JoinPath(envOr("ProgramFiles", "C:\\Program Files"), {"Windows Defender", "MpCmdRun.exe"});
  if (fileExists(sys.FS, fallback)) {
    return fallback;
  }
  return std::nullopt;
}

bool defenderObjects(os::System& sys, const std::string& file) {
  const std::optional<std::string> scanner = mpCmdRun(sys);
  if (!scanner) {
    return false;
  }
  const std::string args[] = {"-Scan", "-ScanType", "3", "-File", file, "-DisableRemediation"};
  auto exit = sys.Run.Run(*scanner, args, DefenderLimit);
  // A scan that could not run or ran out of time gives false, so it does not block the install.
  return exit && exit->Code == 2;
}

}  // namespace hushgate::winsys
