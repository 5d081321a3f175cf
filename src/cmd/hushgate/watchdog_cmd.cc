#include "cmd/hushgate/watchdog_cmd.h"

#include "cmd/hushgate/client.h"
#include "cmd/hushgate/commands.h"

namespace hushgate::cmd {

winsys::WatchdogOptions watchdogOptions(winsys::WatchdogOptions base) {
  base.StatusURL = apiURL("/api/status");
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
