#include "winsys/watchdog.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "os/errors.h"
#include "winsys/adapters.h"
#include "winsys/entries.h"
#include "winsys/guard.h"
#include "winsys/health.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/watchdog.h"
#include "winsys/store.h"

namespace hushgate::winsys {
namespace {

// A count beyond this is not one a watchdog wrote.
constexpr std::int64_t maxFrozenCount = 1'000'000;

// At most `limit` bytes from the start of the file; nothing when it cannot be read.
std::optional<std::string> readPrefix(os::System& sys, const std::string& path, std::size_t limit) {
  auto bytes = sys.FS.Read(path, limit);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Deletes the file; a missing one is no error. A read-only, hidden or system file, which
// Windows will not delete, loses those attributes first.
void removeFile(os::System& sys, const std::string& path) {
  base::Status st = sys.FS.Remove(path);
  if (st || base::Is(st.error(), os::ErrNotFound)) {
    return;
  }
  (void)sys.FS.SetAttributes(path, 0);
  (void)sys.FS.Remove(path);
}

// The settings store reads the whole file: one larger than a settings file can be is left to
// the service, which puts it back from the vault.
bool settingsLoadable(os::System& sys, const Paths& p) {
  auto info = sys.FS.Stat(p.StatePath);
  return info && !info->Folder && info->Size <= state::MaxFileSize;
}

std::string dataFile(const Paths& p, std::string_view name) {
  return JoinPath(p.DataDir, {name});
}

}  // namespace

servicePIDResult servicePID(os::System& sys) {
  auto scm = sys.Services.Connect();
  if (!scm) {
    return {};
  }
  auto svc = (*scm)->Open(ServiceName, os::ServiceAccess::QueryStatus);
  if (!svc) {
    return {};
  }
  auto status = (*svc)->Query();
  if (!status || status->State != os::ServiceState::Running) {
    return {};
  }
  return {status->ProcessId, true};
}

frozenVerdict frozenDecision(std::int64_t count, bool running, bool answers) {
  if (answers || !running) {
    return {0, false};
  }
  const std::int64_t next = count + 1;
  if (next < frozenRuns) {
    return {next, false};
  }
  return {0, true};
}

std::int64_t parseFrozenCount(std::string_view bytes) {
  if (bytes.size() > MaxFrozenCountBytes) {
    return 0;
  }
  const std::string_view text = base::TrimSpace(bytes);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 ||
      n > maxFrozenCount) {
    return 0;
  }
  return n;
}

failsafe::Tracker parseTracker(std::string_view bytes) {
  if (bytes.size() > MaxTrackerBytes) {
    return {};
  }
  auto t = failsafe::TrackerFromJSON(bytes);
  // The watchdog only ever keeps an unpaused tracker at the default threshold: a paused one
  // would never pause again, a threshold of its own could put the pause off for ever.
  if (!t || t->Paused || t->Needed != 0) {
    return {};
  }
  return *t;
}

std::array<std::string, 2> watchdogFiles(const Paths& p) {
  return {dataFile(p, WatchdogTrackerFile), dataFile(p, WatchdogPauseFile)};
}

bool ServiceAnswers(os::System& sys, std::string_view url,
                    const std::function<void(base::Duration)>& sleep) {
  os::HttpOptions opts;
  opts.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(StatusTimeout);
  opts.Redirect = os::Redirects::Keep;
  opts.MaxBody = std::size_t{64} << 10;
  const auto client = sys.NewHttp(opts);
  os::HttpRequest req;
  req.URL = std::string(url);
  for (int i = 0; i < StatusTries; ++i) {
    if (i > 0) {
      sleep ? sleep(StatusPause) : base::Pause(StatusPause);
    }
    auto res = client->Do(req);
    // A body past the cap still came with an HTTP answer.
    if (res || base::Is(res.error(), os::ErrHttpTooLarge)) {
      return true;
    }
  }
  return false;
}

bool HandleFrozenService(os::System& sys, const Paths& p, bool answers) {
  const servicePIDResult svc = servicePID(sys);
  const std::string countFile = dataFile(p, FrozenCountFile);
  const std::int64_t count =
      parseFrozenCount(readPrefix(sys, countFile, MaxFrozenCountBytes + 1).value_or(""));
  const frozenVerdict v = frozenDecision(count, svc.Running, answers);
  if (v.Count != 0) {
    if (auto st = sys.FS.WriteSynced(countFile, std::to_string(v.Count)); !st) {
      base::Logf("watchdog: {}", st.error().Text());
    }
  } else {
    removeFile(sys, countFile);
  }
  if (!v.Kill || svc.PID == 0) {
    return false;
  }
  if (auto st = sys.Proc.End(svc.PID, FrozenExitCode); !st) {
    base::Logf("watchdog: could not end the frozen service: {}", st.error().Text());
    return false;
  }
  return true;
}

base::Status WatchdogHealth(os::System& sys, const Paths& p, bool answers,
                            const std::function<failsafe::Probe(const state::Settings&)>& check) {
  const auto [trackerFile, pauseFile] = watchdogFiles(p);
  if (answers) {
    removeFile(sys, trackerFile);
    return {};
  }
  if (fileExists(sys.FS, pauseFile)) {
    return {};  // paused already; the service takes the pause over when it is back
  }
  if (!settingsLoadable(sys, p)) {
    return {};
  }
  auto s = NewStore(p, sys)->Get().Load();
  if (!s || !s->Installed || !s->PausedSince.IsZero()) {
    return {};
  }
  failsafe::Tracker tracker =
      parseTracker(readPrefix(sys, trackerFile, MaxTrackerBytes + 1).value_or(""));
  const failsafe::Probe probe = check ? check(*s) : CheckHealth(*s);
  if (tracker.Observe(probe) == failsafe::Action::Pause) {
    if (base::Status st = PauseDNS(sys, *s); !st) {
      // Without the note the next run pauses again at once, instead of leaving a PC whose DNS
      // was not all given back to wait for the service.
      failsafe::Tracker retry;
      retry.Bad = failsafe::DefaultNeeded - 1;
      (void)sys.FS.WriteSynced(trackerFile, failsafe::ToJSON(retry));
      return st;
    }
    const nlohmann::ordered_json note = {{"pausedAt", base::FormatRFC3339(sys.Now())}};
    base::Status wrote = sys.FS.WriteSynced(pauseFile, note.dump());
    removeFile(sys, trackerFile);
    return wrote;
  }
  return sys.FS.WriteSynced(trackerFile, failsafe::ToJSON(tracker));
}

bool TakeWatchdogPause(os::System& sys, const Paths& p) {
  const std::string pauseFile = watchdogFiles(p)[1];
  if (!fileExists(sys.FS, pauseFile)) {
    return false;
  }
  removeFile(sys, pauseFile);
  return true;
}

base::Status RunWatchdog(os::System& sys, const WatchdogOptions& opts) {
  const Paths p = DefaultPaths(sys.Proc);
  const auto raw = readPrefix(sys, p.StatePath, state::MaxFileSize);
  if (!raw || raw->find(InstalledMark) == std::string::npos) {
    return {};  // nothing is installed
  }
  if (opts.RollbackIfNeeded) {
    opts.RollbackIfNeeded(sys, p);
  }
  if (settingsLoadable(sys, p) && RestoreProgram(sys, p)) {
    base::Log(LogRestored);
  }
  // Failures are dropped: the next run tries again.
  (void)repairServiceConfig(sys, p.Exe);
  const ServiceRun run = EnsureServiceRunning(sys);
  const bool answers = ServiceAnswers(sys, opts.StatusURL, opts.Sleep);
  if (HandleFrozenService(sys, p, answers)) {
    base::Log(LogFrozen);
  }
  base::Status health = WatchdogHealth(sys, p, answers, opts.CheckHealth);
  if (!run.Status) {
    return run.Status;
  }
  return health;
}

}  // namespace hushgate::winsys
