// Whether this process may change the machine: the installer, the removal and the commands that
// need it ask here before they start.
#pragma once

#include "os/system.h"

namespace hushgate::winsys {

// True when the current process's token is elevated.
[[nodiscard]] inline bool IsAdmin(os::System& sys) {
  return sys.Proc.Elevated();
}

}  // namespace hushgate::winsys
