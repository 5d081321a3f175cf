#include "os/internal/deadline.h"

namespace hushgate::os {

Deadline::Deadline(base::Duration limit, std::function<void()> end) : end_(std::move(end)) {
  thread_ = std::thread([this, limit] {
    if (cancel_.Wait(limit)) {
      fired_ = true;
      end_();
    }
  });
}

Deadline::~Deadline() {
  (void)Cancel();
}

bool Deadline::Cancel() {
  cancel_.Cancel();
  // Once joined, `end` has run or never will, and fired_ is the thread's last word.
  if (thread_.joinable()) {
    thread_.join();
  }
  return fired_;
}

}  // namespace hushgate::os
