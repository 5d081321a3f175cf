// Running as a system service. On Windows the program hands its main thread to the service
// control dispatcher, which calls back into a ServiceHandler and forwards the service
// manager's control requests. Where there is no service manager (Linux, for development and
// tests) the same handler runs in the foreground and SIGINT or SIGTERM act as the Stop
// request.
//
// Thread safety: Execute runs on the dispatcher's thread; Control is called on another thread
// while Execute runs. The reporter passed to Execute may be used from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/service_state.h"

namespace hushgate::os {

enum class ServiceControl { Stop, Shutdown, Interrogate, Other };

// Tells the service manager the running service's state: StartPending, Running (which accepts
// Stop and Shutdown only) or StopPending. Other states are not reported: Stopped, with the exit
// code, follows the return of Execute, and the service does not pause.
class ServiceReporter {
 public:
  virtual ~ServiceReporter() = default;
  virtual void Report(ServiceState state) = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it stops; returns the Win32 exit code (never service-specific).
  virtual std::uint32_t Execute(std::span<const std::string> args, ServiceReporter& reporter) = 0;
  // A request of the service manager. Must return quickly.
  virtual void Control(ServiceControl c) = 0;
};

// Whether this platform has a service manager.
[[nodiscard]] bool HasServiceManager();

// Runs `handler` as the service `name` and returns the exit code its Execute returned. On
// Windows, fails with the dispatcher's error (ErrSystem, wrapped) when the process was not
// started by the service manager. Only one service may run per process.
[[nodiscard]] base::Result<std::uint32_t> RunServiceDispatcher(std::string_view name,
                                                               ServiceHandler& handler);

}  // namespace hushgate::os
