#include "os/internal/deadline.h"

namespace hushgate::os {

Deadline::Deadline(base::Duration limit, std::function<void()> end) : end_(std::move(end)) {
  thread_ = std::thread([this, limit] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return cancelled_; })) {
      return;
    }
    fired_ = true;
    end_();  // under the lock, so that Cancel returns only once the ending is done
  });
}

Deadline::~Deadline() {
  (void)Cancel();
}

bool Deadline::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
  std::lock_guard lock(mu_);
  return fired_;
}

}  // namespace hushgate::os
