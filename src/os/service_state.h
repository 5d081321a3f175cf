// The states of a Windows service, numbered as the service control manager numbers them: what
// a query of a service reads (service_manager.h) and what a running service reports of itself
// (service_host.h).
#pragma once

#include <cstdint>

namespace hushgate::os {

enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

}  // namespace hushgate::os
