// The watchdog command: one run of the watchdog (winsys/watchdog.h), started every minute by
// its scheduled task from the guard copy. It takes no options.
//
// Used from the command's one thread.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "os/system.h"
#include "winsys/watchdog.h"

namespace hushgate::cmd {

// The run's options for this program: the control API's status route (the test build's port
// where one is set), the program update's rollback (winsys::RollbackIfNeeded) unless `base`
// has one, everything else as `base` has it.
[[nodiscard]] winsys::WatchdogOptions watchdogOptions(winsys::WatchdogOptions base = {});

// One run on `sys`; the arguments after the command's name are ignored. The run's error.
[[nodiscard]] base::Status cmdWatchdog(os::System& sys, std::span<const std::string> args,
                                       const winsys::WatchdogOptions& opts = watchdogOptions());

}  // namespace hushgate::cmd
