// A clock for one tool run: calls its `end` once when the limit passes before Cancel. The
// runners use it to end a tool, with everything it started, that outlives its time.
//
// Thread safety: Cancel may be called from any one thread; `end` runs on the Deadline's own
// thread, and once Cancel has returned it neither runs nor is running.
#pragma once

#include <functional>
#include <thread>

#include "base/context.h"
#include "base/time.h"

namespace hushgate::os {

class Deadline {
 public:
  Deadline(base::Duration limit, std::function<void()> end);
  ~Deadline();  // cancels
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Stops the clock and returns whether `end` was called.
  bool Cancel();

 private:
  base::Context cancel_;
  bool fired_ = false;  // written by the thread, read after joining it
  std::function<void()> end_;
  std::thread thread_;
};

}  // namespace hushgate::os
