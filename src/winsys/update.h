// The Windows side of a program update: the staged program's self-test, putting a release in
// place with its record in the settings, the confirmation once the new program has shown that
// protection is complete, the tidying of leftovers, and the watchdog's rollback of an update
// that was never confirmed.
//
// The record: while an update waits for its confirmation, Settings::Update holds the version,
// sequence number, old and new hash of the service program, its start and its files, and
// ExeHash already names the new program (the guard copy goes by it). ReleaseSeq takes the
// release's number as soon as the update is applied, so that neither a failed nor a rolled-back
// release is taken again; a rolled-back version also joins UpdateSkipped for good.
//
// Thread safety: the functions keep no state; the settings change only through Store::Update.
// The service's update loop and the watchdog run them in different processes: the rollback
// stops the service before it cleans up.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "os/system.h"
#include "release/release.h"
#include "selfupdate/selfupdate.h"
#include "state/store.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

inline constexpr base::Fixed ErrNotInstalled{"not installed"};
inline constexpr base::Fixed ErrUpdateWaiting{"an update is already waiting for confirmation"};
inline constexpr base::Fixed ErrStagedUnreadable{"cannot read the staged program"};
// "the new program does not start: <cause>"
inline constexpr base::Fixed ErrStagedStart{"the new program does not start"};
// "the new program reports \"<line>\", not version <version>"
inline constexpr base::Fixed ErrStagedVersion{"the new program reports another version"};

// The update's folders: the install folder, and "update\staging" and "update\previous" in the
// data folder.
[[nodiscard]] selfupdate::Folders UpdateFolders(const Paths& paths);

// Runs the staged HushgateService.exe with the single argument "selftest", hidden, for at most
// selfupdate::StagedTestLimit, and checks that its output, trimmed, begins with "Hushgate",
// the version and a blank. ErrStagedStart (it cannot run or ends with an error) or
// ErrStagedVersion.
[[nodiscard]] base::Status checkStaged(os::System& sys, const Paths& paths,
                                       std::string_view version);

using StagedCheck =
    std::function<base::Status(os::System& sys, const Paths& paths, std::string_view version)>;

struct ApplyOptions {
  // The staged self-test; empty: checkStaged.
  StagedCheck Check;
  // The waits between rename attempts; empty: the thread sleeps.
  selfupdate::Pause Pause;
};

// Puts the staged release in place: the self-test first (nothing installed changes when it
// fails), then the record (ErrNotInstalled, ErrUpdateWaiting), then selfupdate::Swap. A failed
// swap clears the record again, keeping the release's number, and is the error.
[[nodiscard]] base::Status ApplyUpdate(os::System& sys, const Paths& paths, state::Store& store,
                                       const release::Manifest& m, const ApplyOptions& opts = {});

// Ends a pending update as confirmed: the record becomes LastUpdateVersion and LastUpdateAt
// (the PC clock), then the leftovers and backups go. Logs "update: confirmed".
[[nodiscard]] base::Status ConfirmUpdate(os::System& sys, const Paths& paths, state::Store& store);

// Deletes every leftover of an update: "name.old", ".bad" and ".new" of both program files and
// the staging and previous folders.
void TidyUpdateLeftovers(os::System& sys, const Paths& paths);

// Whether a pending update that started at `started` is due for a rollback at `now`: more than
// selfupdate::RollbackAfter have passed, or its start lies more than ClockBackLimit ahead.
[[nodiscard]] bool rollbackDue(base::Time started, base::Time now);

// The watchdog's rollback of a pending update that is due: the backups are put back, the
// record cleared with the version added to UpdateSkipped and the old hash back in ExeHash, the
// service stopped (`stopService`) and the leftovers deleted. True when it rolled back; false
// when nothing was due, or when the restore failed (logged; the next run tries again, the
// backups stay).
bool rollback(os::System& sys, const Paths& paths, state::Store& store, base::Time now,
              const std::function<void()>& stopService, const selfupdate::Pause& pause = {});

// rollback with the settings store of the paths (registry vault), the PC clock and the
// service's stop (a stop request, then up to 20 polls 250 ms apart). For the watchdog.
bool RollbackIfNeeded(os::System& sys, const Paths& paths);

}  // namespace hushgate::winsys
