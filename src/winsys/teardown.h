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

// Every step runs even when earlier ones failed; the only error returned is the adapter DNS
// restore's. stopFirst: stop the service and wait for it before deleting it (not when the
// service itself is the caller). keepProgram: leave the program folder (administrators get full
// control of it), the shortcut and the Apps & Features entry.
[[nodiscard]] base::Status teardown(os::System& sys, const Paths& p, state::Store& store,
                                    bool stopFirst, bool keepProgram);
// teardown keeping the program: the service's own removal (stopFirst off).
[[nodiscard]] base::Status Teardown(os::System& sys, const Paths& p, state::Store& store,
                                    bool stopFirst);

// Takes the idle program off the PC. Refused when not elevated ("removing needs administrator
// rights") and while protection is on or may be ("Hushgate is turned on; it can only be
// removed from the app, and the lock rules apply"); best effort after that.
[[nodiscard]] base::Status RemoveProgram(os::System& sys, const Paths& p, const Progress& logf);

// Deletes the setup folder `dir` about 14 s from now, in the background, when it is a folder
// directly inside the process's temporary folder whose name begins with "hushgate-setup";
// anything else is left alone.
void RemoveSetupFolderLater(os::System& sys, std::string_view dir);

}  // namespace hushgate::winsys
