// The service's entry when the service manager starts the program ("HushgateService
// service"), and `handler`, the callback the service control dispatcher runs.
//
// Thread safety: Execute runs on the dispatcher's thread; Control may be called from any
// thread while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/service_host.h"
#include "os/system.h"
#include "service/core.h"

namespace hushgate::service {

// Holds the core and turns the service manager's requests into Start and Stop:
// start pending, Start (failure: "start failed: ..." logged, exit code 1), running accepting
// Stop and Shutdown, then on Stop or Shutdown stop pending, Stop, exit code 0; when the core
// closes `done`, stop pending, Stop, and the core's exit code. Interrogate reports the state
// again; other requests are ignored. The core must outlive the handler.
class handler final : public os::ServiceHandler {
 public:
  explicit handler(Core& core) : core_(core) {}
  std::uint32_t Execute(std::span<const std::string> args, os::ServiceReporter& reporter) override;
  void Control(os::ServiceControl c) override;

 private:
  enum class event { Stop, Interrogate, Other, Done };
  void push(event e);

  Core& core_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<event> events_;  // guarded by mu_
};

// Sets up the log in the data folder, opens the settings store and runs the core under the
// service control dispatcher (in the foreground where there is no service manager), serving
// `addrs` (the product's addresses unless a test build moves them). Returns
// an error only when the service cannot run: the dispatcher's error, a simulated crash of a
// development installation ("simulated crash (simulate-service-crash exists)"), or, in the
// foreground, a non-zero exit code.
[[nodiscard]] base::Status RunService(os::System& sys, const Listen& addrs = {});

}  // namespace hushgate::service
