// No service manager: the handler runs in the foreground; SIGINT and SIGTERM are its Stop.
#include "os/service_host.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "os/errors.h"

namespace hushgate::os {
namespace {

class foregroundReporter final : public ServiceReporter {
 public:
  void Report(ServiceState) override {}
};

}  // namespace

bool HasServiceManager() {
  return false;
}

base::Result<std::uint32_t> RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  // Blocked here, the signals reach only the waiting thread below; the threads the service
  // starts inherit the mask. SIGUSR1 ends the waiter once the service has stopped.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) {
    return std::unexpected(base::Wrap(ErrSystem, "block signals"));
  }
  std::thread waiter([&set, &handler] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0 || sig == SIGUSR1) {
        return;
      }
      handler.Control(ServiceControl::Stop);
    }
  });
  foregroundReporter reporter;
  const std::string args[] = {std::string(name)};
  const std::uint32_t code = handler.Execute(args, reporter);
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return code;
}

}  // namespace hushgate::os
