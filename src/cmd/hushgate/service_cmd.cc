// service: the program as the Windows service (in the foreground where there is no service
// manager).
#include "cmd/hushgate/commands.h"
#include "os/system.h"
#include "service/run.h"

namespace hushgate::cmd {

base::Status CmdService(std::span<const std::string>) {
  os::Host host;
  return service::RunService(host.Sys());
}

}  // namespace hushgate::cmd
