#include "os/clock.h"

#include <time.h>

namespace hushgate::os {

base::Duration SinceBoot() {
  timespec ts{};
  // CLOCK_BOOTTIME counts suspended time too; CLOCK_MONOTONIC does not.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace hushgate::os
