#include "cmd/hushgate/watchdog_cmd.h"

#include "cmd/hushgate/client.h"
#include "cmd/hushgate/commands.h"
#include "winsys/update.h"

namespace hushgate::cmd {

winsys::WatchdogOptions watchdogOptions(winsys::WatchdogOptions base) {
  // RollbackIfNeeded stays as given: the program update's rollback joins the run there.
  base.StatusURL = apiURL("/api/status");
  if (!base.RollbackIfNeeded) {
    base.RollbackIfNeeded = [](os::System& sys, const winsys::Paths& p) {
      (void)winsys::RollbackIfNeeded(sys, p);
    };
  }
  return base;
}

base::Status cmdWatchdog(os::System& sys, std::span<const std::string>,
                         const winsys::WatchdogOptions& opts) {
  return winsys::RunWatchdog(sys, opts);
}

base::Status CmdWatchdog(std::span<const std::string> args) {
  os::Host host;
  return cmdWatchdog(host.Sys(), args);
}

}  // namespace hushgate::cmd
