#include "base/context.h"

namespace hushgate::base {

void Context::Cancel() {
  source_.request_stop();
  // Notified under the lock: a waiter that returns may let the context go at once.
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Context::Wait(Duration d) const {
  using Clock = std::chrono::steady_clock;
  if (d <= Duration::zero()) {
    return !Cancelled();
  }
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
  if (d < room) {
    return WaitUntil(now + std::chrono::duration_cast<Clock::duration>(d));
  }
  // Beyond the clock's range: only Cancel ends the wait.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
  return false;
}

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, deadline, [this] { return cancelled_; });
}

void Pause(Duration d) {
  const Context never;
  (void)never.Wait(d);
}

}  // namespace hushgate::base
