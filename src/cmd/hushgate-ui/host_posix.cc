// Outside Windows there is no service manager and nothing is installed: the window runs in
// demo mode or talks to a service started by hand.
#include "cmd/hushgate-ui/host.h"

namespace hushgate::ui {

Host PlatformHost() {
  return Host{
      .ServiceExists = [](std::string_view) { return false; },
      .ProgramOnly = [](const winsys::Paths&) { return false; },
  };
}

void UseStartersConsole() {}

}  // namespace hushgate::ui
