// Installation: turning protection on. The running program copies itself into the program
// folder, records the lock, sets up the safety net (rescue script and task, guard copy),
// registers and starts the service, waits until the service has put every protection in
// place and names resolve through the filter, then closes the folders and the service to the
// user. A failure after the first save of the settings undoes everything through the teardown.
// Also the Windows Defender pre-check of the program files.
//
// Install runs on the calling thread of the elevated installer process and blocks for up to
// about a minute of waits plus the tools' time. From the service's start on, the service
// updates the same settings from its own process (see Install on how the end of the install
// mark cannot be lost to it).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lock/lock.h"
#include "os/system.h"
#include "winsys/paths.h"
#include "winsys/teardown.h"

namespace hushgate::winsys {

// Whether this program was built as a test build, which accepts the development and test
// options.
#ifdef HUSHGATE_TEST_BUILD
inline constexpr bool TestBuild = true;
#else
inline constexpr bool TestBuild = false;
#endif

inline constexpr base::Fixed ErrInstallNeedsAdmin{"installing needs administrator rights"};
inline constexpr base::Fixed ErrAlreadyInstalled{"already installed"};
inline constexpr base::Fixed ErrDevOptions{
    "development and test options are not available in this version"};
inline constexpr base::Fixed ErrLeaseTooLong{"a test lease is limited to 240 minutes"};
inline constexpr base::Fixed errAntivirus{
    "Windows Defender flags the program as a threat, so it was not installed and nothing on "
    "this PC was changed. This is a known false alarm that we are working on with Microsoft. "
    "Please try again later or contact support"};
inline constexpr base::Fixed ErrFilterUnreachable{
    "the filter could not reach the internet, so nothing was changed. Check that you are "
    "online, and try again; if it keeps failing, run COLLECT-INFO.bat"};

inline constexpr base::Fixed ErrInstallRemoved{
    "the service removed this installation because it did not finish in time"};

inline constexpr std::int64_t MaxLeaseMinutes = 240;
// Sites given at install are dated this far back: beyond the undo window, so they stay.
inline constexpr base::Duration InstallSitesAge = std::chrono::minutes(20);
inline constexpr int VerifyTries = 40;
inline constexpr base::Duration VerifyPause = std::chrono::seconds(1);
inline constexpr int FilterTries = 10;
inline constexpr base::Duration FilterPause = std::chrono::seconds(2);
inline constexpr base::Duration DefenderLimit = std::chrono::seconds(120);
// Everything from the service's start to the end of the install (the waits for the
// protections and the filter, their tools, the lock-down and the hardening) runs within this,
// so that the installer gives up before the service's 5-minute guard removes the install.
inline constexpr base::Duration InstallFinishLimit = std::chrono::minutes(4);

struct InstallOptions {
  // The lock chosen. TermDays, PartnerPassword and DelayHours are the user's; TermMinutes,
  // DelayMinutes and WindowMinutes are test options.
  lock::Config Lock{};
  // The user's own sites to block from the start.
  std::vector<std::string> Sites{};
  // Development and test options (test builds only): a development install (no lock, looser
  // folder permissions, service not hardened), a test lease in minutes (0: none), and acting
  // as if Windows Defender flagged the program.
  bool Dev = false;
  std::int64_t LeaseMinutes = 0;
  bool SimulateAV = false;
};

// Whether any development or test option is set.
[[nodiscard]] bool HasDevOptions(const InstallOptions& o);

// What Install waits with and asks besides the System. The defaults are the real ones.
struct InstallHooks {
  // The waits between checks; default: base::Pause.
  std::function<void(base::Duration)> Sleep;
  // Whether names resolve through the local filter; default: FilterWorks() of health.h.
  std::function<bool()> FilterWorks;
  // The built-in block list's text that the sites are checked against; empty: the list built
  // into the program.
  std::string_view ListText;
  // Whether this is a test build; the installer command passes TestBuild.
  bool IsTestBuild = TestBuild;
  // The monotonic clock the finishing steps' budget is counted on. Empty: os::SinceBoot.
  std::function<base::Duration()> Clock;
};

// Turns protection on (the steps are in install.cc), printing progress lines to `logf`.
// Errors, nothing changed: ErrInstallNeedsAdmin, ErrAlreadyInstalled, ErrDevOptions (a
// development or test option outside a test build), the lock's coded errors, ErrLeaseTooLong,
// the running program's path error. Errors leaving the folders and copied program files:
// folder creation, copying, the first save. Errors undone by the teardown (stop the service
// first; the program folder is kept when the program was in place before): errAntivirus, the
// rescue files' and task's, the saves', the guard copy's, the service's, "these protections
// did not come up: ...", ErrFilterUnreachable, the lock-down's and hardening's tool errors.
//
// The install mark (InstallPendingSince) is cleared in one Update, and the started service
// changes settings only through Update as well (never a save of an older copy). An Update
// replaces the file only when nobody saved it since its load, and otherwise makes its change
// again on the newer record (see state::Store), so an enforcement pass of the service that
// loaded before the clear cannot put the mark back.
[[nodiscard]] base::Status Install(os::System& sys, const InstallOptions& opts,
                                   const Progress& logf, const InstallHooks& hooks = {});

// ErrAlreadyInstalled when protection is on or cannot be ruled out (turnedOnOrUnknown).
[[nodiscard]] base::Status refuseIfTurnedOn(os::System& sys, const Paths& paths);

// The Windows Defender command-line scanner: the last by full path (as text) of
// "<ProgramData>\Microsoft\Windows Defender\Platform\*\MpCmdRun.exe", else
// "<ProgramFiles>\Windows Defender\MpCmdRun.exe" when it exists, else nothing.
[[nodiscard]] std::optional<std::string> mpCmdRun(os::System& sys);

// Whether the scanner reports `file` as a threat: a custom scan of that file that removes
// nothing, ended after DefenderLimit. Only exit code 2 is a threat; no scanner, a time-out and
// every other outcome are not.
[[nodiscard]] bool defenderObjects(os::System& sys, const std::string& file);

}  // namespace hushgate::winsys
