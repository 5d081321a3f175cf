// The watchdog: the service checked from outside, once a minute, by a scheduled task that runs
// the guard copy of the program as the local system account ("HushgateService watchdog"). One
// run puts the program file back from the guard copy, repairs and starts the service, ends its
// process when it runs but has not answered for two runs in a row (its recovery actions then
// restart it), and, while the service is gone and the filter broken but the network's own DNS
// works, gives the PC its normal DNS back.
//
// Between runs it keeps three files in the data folder and nothing in memory: "frozen.count",
// "watchdog.json" and "watchdog-pause.json". Every file it reads is read only up to a small
// bound, and content it did not write itself counts as a fresh start.
//
// Stateless; each run is its own short process. The functions block while the service manager,
// the tools, the probes and the control API answer (a run ends within about a minute).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "failsafe/failsafe.h"
#include "os/system.h"
#include "state/settings.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// The files in the data folder.
inline constexpr std::string_view FrozenCountFile = "frozen.count";
inline constexpr std::string_view WatchdogTrackerFile = "watchdog.json";
inline constexpr std::string_view WatchdogPauseFile = "watchdog-pause.json";

// What the raw settings check looks for: the settings file's own form of an installed record
// (the store writes it indented). The store is not opened for this check.
inline constexpr std::string_view InstalledMark = "\"installed\": true";

// Asking the control API: this many GETs of the status route, each with this time-out, this
// long apart. Any HTTP answer counts, whatever its status.
inline constexpr int StatusTries = 5;
inline constexpr base::Duration StatusTimeout = std::chrono::seconds(2);
inline constexpr base::Duration StatusPause = std::chrono::seconds(1);

// Consecutive runs that find the service running but silent before its process is ended.
inline constexpr std::int64_t frozenRuns = 2;

// The exit code the ended service process gets: a failure, which its recovery actions restart.
inline constexpr std::uint32_t FrozenExitCode = 1;

// Bounds of what a run reads from its own files; a larger file is a fresh start.
inline constexpr std::size_t MaxFrozenCountBytes = 32;
inline constexpr std::size_t MaxTrackerBytes = 4096;

// The log lines of a run.
inline constexpr std::string_view LogRestored =
    "watchdog: the program file was put back from the guard copy";
inline constexpr std::string_view LogFrozen =
    "watchdog: the service was frozen (running, not answering for two minutes); its process was "
    "ended and will restart";

struct WatchdogOptions {
  // The control API's status route, "http://127.0.0.1:<port>/api/status". Required.
  std::string StatusURL{};
  // Waits between two status tries. Empty: base::Pause.
  std::function<void(base::Duration)> Sleep{};
  // The health probe of a run while the service is gone. Empty: CheckHealth with the real
  // targets (the filter, the built-in resolvers, the network's own resolvers).
  std::function<failsafe::Probe(const state::Settings&)> CheckHealth{};
  // The second step of a run, after the raw settings check and before the program file is
  // put back: rolls a failed program update back when one is due. Empty: the run goes on to
  // the next step. Its outcome is the callee's own to log; the run does not stop for it.
  std::function<void(os::System&, const Paths&)> RollbackIfNeeded{};
};

// One run, in this order: the raw settings check (settings file unreadable, or without
// InstalledMark in its first state::MaxFileSize bytes: the run ends with success and does
// nothing more); RollbackIfNeeded; RestoreProgram (logged as LogRestored when it put the file
// back; skipped, as the health step is, while the settings file is larger than
// state::MaxFileSize, since the store reads it whole); the service's configuration repaired;
// EnsureServiceRunning; StatusTries asks of StatusURL; HandleFrozenService (logged as LogFrozen
// when it ended the process); WatchdogHealth. The error is EnsureServiceRunning's if it had one,
// else WatchdogHealth's.
[[nodiscard]] base::Status RunWatchdog(os::System& sys, const WatchdogOptions& opts);

// Whether the control API answers: up to StatusTries GETs of `url` with StatusTimeout each,
// `sleep(StatusPause)` between two failed ones.
[[nodiscard]] bool ServiceAnswers(os::System& sys, std::string_view url,
                                  const std::function<void(base::Duration)>& sleep);

// Counts the runs that find the service running but not answering in "frozen.count" (a count
// of 0 deletes the file) and on the frozenRuns-th in a row ends its process with
// FrozenExitCode. True when the process was ended.
[[nodiscard]] bool HandleFrozenService(os::System& sys, const Paths& p, bool answers);

// While the service does not answer and this watchdog has not paused protection already:
// feeds one health probe to the fault tracker kept in "watchdog.json", and when it decides to
// pause, gives DNS back (PauseDNS), writes "watchdog-pause.json" with the PC clock's time and
// deletes the tracker. An answering service deletes the tracker. Nothing is done while the
// settings cannot be loaded (or the file is larger than state::MaxFileSize), say not
// installed, or say paused. Errors: the pause's (the pause note is then not written, so the
// next run tries again), or writing the tracker.
[[nodiscard]] base::Status WatchdogHealth(
    os::System& sys, const Paths& p, bool answers,
    const std::function<failsafe::Probe(const state::Settings&)>& check = {});

// For the service's start: deletes "watchdog-pause.json" and answers whether it was there,
// that is whether the watchdog paused protection while the service was down.
[[nodiscard]] bool TakeWatchdogPause(os::System& sys, const Paths& p);

// The paths of "watchdog.json" and "watchdog-pause.json" in the data folder, in this order.
[[nodiscard]] std::array<std::string, 2> watchdogFiles(const Paths& p);

}  // namespace hushgate::winsys
