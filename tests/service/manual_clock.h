// A PC clock and a monotonic clock that move only when the test says so, and waits on them
// that end when the test has moved the monotonic clock far enough. Run moves time on step by
// step, from one due wait to the next, and lets the woken threads finish their work (sleep
// again) before taking the next step, so a loop's passes happen at exact times.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>

#include "base/context.h"
#include "base/time.h"
#include "service/loops.h"

namespace hushgate::service::fixture {

class ManualClock {
 public:
  explicit ManualClock(base::Time wall) : wall_(wall) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  base::Time Now() {
    std::lock_guard lock(mu_);
    return wall_;
  }
  base::Duration Monotonic() {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool Sleep(const base::Context& ctx, base::Duration d) {
    std::unique_lock lock(mu_);
    auto me = sleepers_.insert(sleepers_.end(), sleeper{mono_ + d, false});
    cv_.notify_all();  // one more sleeper
    cv_.wait(lock, ctx.Token(), [&] { return me->woken; });
    const bool woken = me->woken;
    sleepers_.erase(me);
    cv_.notify_all();
    return woken;
  }
  LoopClock Loop() {
    return LoopClock{
        .Now = [this] { return Now(); },
        .Monotonic = [this] { return Monotonic(); },
        .Sleep = [this](const base::Context& ctx, base::Duration d) { return Sleep(ctx, d); }};
  }

  // Waits (up to 10 s of real time) until at least `n` threads sleep on this clock.
  bool BlockUntil(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return asleep() >= n; });
  }

  // Moves both clocks on by `d` in steps to each due wait, each time waiting until `n`
  // threads sleep again, and at the end too. False when they did not within 10 s of real
  // time (a hung loop, or fewer threads than `n`). A thread that ends in the last step is not
  // waited for: pass the count of those that go on sleeping, and wait for its effect.
  bool Run(base::Duration d, int n) {
    base::Duration target;
    {
      std::lock_guard lock(mu_);
      target = mono_ + d;
    }
    for (;;) {
      if (!BlockUntil(n)) {
        return false;
      }
      std::lock_guard lock(mu_);
      base::Duration next = target;
      for (const sleeper& s : sleepers_) {
        if (!s.woken) {
          next = std::min(next, s.deadline);
        }
      }
      wall_ = wall_.Add(next - mono_);
      mono_ = next;
      wake();
      if (next == target) {
        break;
      }
    }
    return BlockUntil(n);
  }

  // Moves only the PC clock (the user set it).
  void SetWall(base::Time t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // Moves both clocks without waiting for anyone: a thread that was busy for `d`.
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    wall_ = wall_.Add(d);
    mono_ += d;
    wake();
  }
  // The earliest deadline of a waiting thread (the monotonic time), or -1 ns without one.
  base::Duration NextDeadline() {
    std::lock_guard lock(mu_);
    base::Duration next{-1};
    for (const sleeper& s : sleepers_) {
      if (!s.woken && (next < base::Duration::zero() || s.deadline < next)) {
        next = s.deadline;
      }
    }
    return next;
  }

 private:
  struct sleeper {
    base::Duration deadline;
    bool woken;
  };
  int asleep() const {
    return static_cast<int>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                          [](const sleeper& s) { return !s.woken; }));
  }
  void wake() {
    for (sleeper& s : sleepers_) {
      if (s.deadline <= mono_) {
        s.woken = true;
      }
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  base::Time wall_;
  base::Duration mono_{std::chrono::hours(1)};
  std::list<sleeper> sleepers_;
};

}  // namespace hushgate::service::fixture
