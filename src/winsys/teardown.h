// Turning protection off and taking the program off the PC. The teardown undoes every
// protection (tasks, adapter DNS, firewall rules, policies, the service) and deletes the data
// folder, keeping the program files or not; RemoveProgram then removes an idle program. Files
// in use are deleted by a hidden background command that keeps trying for about 5 minutes,
// after the caller has ended.
//
// Stateless; safe to call from any thread. Calls block while the tools they run work.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/system.h"
#include "state/settings.h"
#include "state/store.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// Progress lines for the person watching.
using Progress = std::function<void(std::string_view line)>;

struct TeardownOptions {
  // Stop the service and wait for it before deleting it. Off when the service itself is the
  // caller; on, the caller is an administrator, who first gets the data folder back (as the
  // folder's owner may) so that the record can be read and the folder deleted.
  bool StopFirst = false;
  // Leave the program folder (administrators get full control of it), the shortcut and the
  // Apps & Features entry.
  bool KeepProgram = true;
  // The caller's last copy of the settings, used when the record cannot be loaded. Borrowed.
  const state::Settings* Known = nullptr;
};

// Takes protection off in the one order that keeps the PC either protected or given back at
// every instant: the road is recorded in the settings first (the record is kept whole, so the
// next process can finish it); adapter DNS is given back; only if that worked do the rules,
// policies, watchdog task, service and, last of what could give DNS back later, the rescue
// task go, then the record is emptied and the data folder deleted in the background. When the
// DNS restore fails, its error is returned and everything else stays, protecting, with the
// road recorded for the next process (the service's next pass, the next installer or
// remover) to finish.
[[nodiscard]] base::Status Teardown(os::System& sys, const Paths& p, state::Store& store,
                                    const TeardownOptions& opts);

// For the installer and the remover: finishes a road an earlier process left, before they
// look at whether protection is on. A teardown in progress is finished; an install whose mark
// is set while no installer runs (the installer's lock file in the data folder is free) is
// undone. The teardown's outcome; success when there was nothing to finish.
[[nodiscard]] base::Status FinishRoad(os::System& sys, const Paths& p);

// The installer's lock file: held for the whole of an install, so that a later process can
// tell an install in progress from one whose installer was killed.
[[nodiscard]] std::string installLockPath(const Paths& p);

// Takes the idle program off the PC. Refused when not elevated ("removing needs administrator
// rights") and while protection is on or may be ("Hushgate is turned on; it can only be
// removed from the app, and the lock rules apply"); best effort after that.
[[nodiscard]] base::Status RemoveProgram(os::System& sys, const Paths& p, const Progress& logf);

// Deletes the setup folder `dir` about 14 s from now, in the background, when it is a folder
// directly inside the process's temporary folder whose name begins with "hushgate-setup";
// anything else is left alone.
void RemoveSetupFolderLater(os::System& sys, std::string_view dir);

}  // namespace hushgate::winsys
