// hushgate-testsvc: a service that does nothing but run until the service manager stops it,
// for the service manager's tests against the real service control manager.
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "os/service_host.h"

namespace {

class Idle final : public hushgate::os::ServiceHandler {
 public:
  std::uint32_t Execute(std::span<const std::string>,
                        hushgate::os::ServiceReporter& reporter) override {
    reporter.Report(hushgate::os::ServiceState::Running);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stop_; });
    reporter.Report(hushgate::os::ServiceState::StopPending);
    return 0;
  }
  void Control(hushgate::os::ServiceControl c) override {
    if (c == hushgate::os::ServiceControl::Stop || c == hushgate::os::ServiceControl::Shutdown) {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace

int main() {
  Idle idle;
  auto code = hushgate::os::RunServiceDispatcher("HushgateTestSvc", idle);
  if (!code) {
    std::fprintf(stderr, "hushgate-testsvc: %s\n", code.error().Text().c_str());
    return 1;
  }
  return static_cast<int>(*code);
}
