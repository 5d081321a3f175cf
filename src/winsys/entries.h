// The service and system entries that the watchdog and the service core use from outside the
// Windows integration: starting the service, putting its configuration back, and registering
// the watchdog task again. The rest of the entries live in winsys/internal/entries.h.
//
// Stateless; safe to call from any thread and from several processes at once (each call
// re-reads what it acts on). Calls block while the service manager or a tool works.
#pragma once

#include "base/error.h"
#include "os/system.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// The filter service's name in the service manager.
inline constexpr std::string_view ServiceName = "HushgateSvc";

// Whether the service is registered, and the failure of connecting, querying or starting it.
struct ServiceRun {
  bool Registered = false;
  base::Status Status;
};

// Starts the service when it is registered and stopped. Not registered (no such service):
// Registered false and no error; failing to connect to the service manager: Registered false
// with its error; the service there but not to be opened (access denied): Registered true
// with that error.
[[nodiscard]] ServiceRun EnsureServiceRunning(os::System& sys);

// Registers the watchdog task (for the guard copy) and the rescue task again, so that their
// triggers start from now (the PC clock was changed). Errors: the guard copy's file error when
// it is missing (the watchdog task is not registered), else the first registering script's.
[[nodiscard]] base::Status RefreshWatchdogTask(os::System& sys, const Paths& paths);

}  // namespace hushgate::winsys
