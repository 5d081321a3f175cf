#include "os/clock.h"

#include <windows.h>

namespace hushgate::os {

base::Duration SinceBoot() {
  // The tick count includes the time spent in sleep and hibernation.
  return std::chrono::milliseconds(GetTickCount64());
}

}  // namespace hushgate::os
