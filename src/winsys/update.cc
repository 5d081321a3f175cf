#include "winsys/update.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "winsys/internal/entries.h"
#include "winsys/store.h"

namespace hushgate::winsys {
namespace {

// A text in double quotes with its special characters escaped.
std::string quoted(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> leftoverNames() {
  return {std::string(release::ServiceProgram), std::string(release::WindowProgram)};
}

}  // namespace

selfupdate::Folders UpdateFolders(const Paths& paths) {
  return {.Install = paths.InstallDir,
          .Staging = JoinPath(paths.DataDir, {"update", "staging"}),
          .Previous = JoinPath(paths.DataDir, {"update", "previous"})};
}

base::Status checkStaged(os::System& sys, const Paths& paths, std::string_view version) {
  const std::string staged = JoinPath(UpdateFolders(paths).Staging, {release::ServiceProgram});
  const std::string args[] = {"selftest"};
  auto exit = sys.Run.Run(staged, args, selfupdate::StagedTestLimit);
  if (!exit) {
    return base::Fail(
        base::WrapAs(base::Error(ErrStagedStart),
                     fmt::format("{}: {}", ErrStagedStart.Text(), exit.error().Text())));
  }
  const std::string_view out = base::TrimSpace(exit->Output);
  if (exit->Code != 0) {
    return base::Fail(
        base::WrapAs(base::Error(ErrStagedStart),
                     fmt::format("{}: exit code {}: {}", ErrStagedStart.Text(), exit->Code, out)));
  }
  if (!out.starts_with(fmt::format("Hushgate {} ", version))) {
    return base::Fail(base::WrapAs(
        base::Error(ErrStagedVersion),
        fmt::format("the new program reports {}, not version {}", quoted(out), version)));
  }
  return {};
}

base::Status ApplyUpdate(os::System& sys, const Paths& paths, state::Store& store,
                         const release::Manifest& m, const ApplyOptions& opts) {
  const StagedCheck& check = opts.Check ? opts.Check : StagedCheck(checkStaged);
  if (base::Status st = check(sys, paths, m.Version); !st) {
    return st;
  }
  std::vector<std::string> names;
  for (const release::File& f : m.Files) {
    names.push_back(f.Name);
  }
  const selfupdate::Folders dirs = UpdateFolders(paths);
  const std::string newHash =
      selfupdate::FileHash(sys.FS, JoinPath(dirs.Staging, {release::ServiceProgram}));
  if (newHash.empty()) {
    return base::Fail(ErrStagedUnreadable);
  }
  std::string oldHash;
  const base::Time started = sys.Now();
  base::Status recorded = store.Update([&](state::Settings& s) -> base::Status {
    if (!s.Installed) {
      return base::Fail(ErrNotInstalled);
    }
    if (s.Update) {
      return base::Fail(ErrUpdateWaiting);
    }
    oldHash = !s.ExeHash.empty() ? s.ExeHash : selfupdate::FileHash(sys.FS, paths.Exe);
    s.Update = state::PendingUpdate{.Version = m.Version,
                                    .Seq = m.Seq,
                                    .OldHash = oldHash,
                                    .NewHash = newHash,
                                    .Started = started,
                                    .Files = names};
    s.ExeHash = newHash;
    s.ReleaseSeq = m.Seq;
    return {};
  });
  if (!recorded) {
    return recorded;
  }
  base::Status swapped = selfupdate::Swap(sys.FS, dirs, names, opts.Pause);
  if (swapped) {
    return {};
  }
  // ReleaseSeq keeps the new number: this release is not tried again, a later one is.
  if (base::Status undone = store.Update([&](state::Settings& s) -> base::Status {
        s.Update.reset();
        s.ExeHash = oldHash;
        return {};
      });
      !undone) {
    base::Logf("update: clear the record of the failed swap: {}", undone.error().Text());
  }
  return swapped;
}

base::Status ConfirmUpdate(os::System& sys, const Paths& paths, state::Store& store) {
  std::vector<std::string> files;
  base::Status st = store.Update([&](state::Settings& s) -> base::Status {
    if (!s.Update) {
      return {};
    }
    files = s.Update->Files;
    s.LastUpdateVersion = s.Update->Version;
    s.LastUpdateAt = sys.Now();
    s.Update.reset();
    return {};
  });
  if (!st) {
    return st;
  }
  const selfupdate::Folders dirs = UpdateFolders(paths);
  const std::array<std::string, 2> folders = {dirs.Previous, dirs.Staging};
  selfupdate::Cleanup(sys.FS, dirs.Install, files, folders);
  base::Log("update: confirmed");
  return {};
}

void TidyUpdateLeftovers(os::System& sys, const Paths& paths) {
  const selfupdate::Folders dirs = UpdateFolders(paths);
  const std::array<std::string, 2> folders = {dirs.Staging, dirs.Previous};
  selfupdate::Cleanup(sys.FS, dirs.Install, leftoverNames(), folders);
}

bool rollbackDue(base::Time started, base::Time now) {
  const base::Duration since = now.Sub(started);
  return since > selfupdate::RollbackAfter || since < -selfupdate::ClockBackLimit;
}

bool rollback(os::System& sys, const Paths& paths, state::Store& store, base::Time now,
              const std::function<void()>& stopService, const selfupdate::Pause& pause) {
  auto s = store.Load();
  if (!s || !s->Update) {
    return false;
  }
  const state::PendingUpdate pending = *s->Update;
  if (!rollbackDue(pending.Started, now)) {
    return false;
  }
  base::Logf("watchdog: update to {} was not confirmed in time; putting the old program back",
             pending.Version);
  const selfupdate::Folders dirs = UpdateFolders(paths);
  if (base::Status st =
          selfupdate::Restore(sys.FS, dirs.Install, dirs.Previous, pending.Files, pause);
      !st) {
    base::Logf("watchdog: rollback could not finish (will try again): {}", st.error().Text());
    return false;
  }
  if (base::Status st = store.Update([&](state::Settings& rec) -> base::Status {
        rec.ExeHash = pending.OldHash;
        rec.Update.reset();
        if (std::find(rec.UpdateSkipped.begin(), rec.UpdateSkipped.end(), pending.Version) ==
            rec.UpdateSkipped.end()) {
          rec.UpdateSkipped.push_back(pending.Version);
        }
        return {};
      });
      !st) {
    // The old files are back; the next run finds the record still pending and restores again.
    base::Logf("watchdog: rollback could not finish (will try again): {}", st.error().Text());
    return false;
  }
  if (stopService) {
    stopService();
  }
  const std::array<std::string, 2> folders = {dirs.Staging, dirs.Previous};
  selfupdate::Cleanup(sys.FS, dirs.Install, pending.Files, folders);
  return true;
}

bool RollbackIfNeeded(os::System& sys, const Paths& paths) {
  auto store = NewStore(paths, sys);
  return rollback(sys, paths, store->Get(), sys.Now(), [&sys] { stopService(sys); });
}

}  // namespace hushgate::winsys
