// A cancellable context: the one wait of the program. Loops and retry pauses wait on a context
// instead of a bare sleep; a thread's owner cancels the context the thread waits on, then joins
// it, and every wait on it ends at once.
//
// The wait is a plain mutex, condition variable and flag. It does not wait on a std::stop_token
// (std::condition_variable_any's stop-token waits): under MinGW's libstdc++ the end of such a
// wait can hang, as std::stop_callback's destructor waits on a semaphore whose wake-up can be
// lost there.
//
// Thread safety: every function may be called from any thread at once. The context must
// outlive every wait on it, every Cancel call and every use of its Token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/time.h"

namespace hushgate::base {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends every wait on this context, those under way and those to come, and requests stop on
  // Token(). Calling it again does nothing more.
  void Cancel();
  [[nodiscard]] bool Cancelled() const;

  // Waits until `d` has passed on the steady clock (true) or the context is cancelled (false;
  // at once when it already is). A duration of zero or less only checks.
  bool Wait(Duration d) const;
  // Waits until `deadline` (true) or the context is cancelled (false).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // A token whose stop Cancel requests, for calls that take one and look at it (the HTTP
  // clients). Waits go through Wait, never through the token.
  [[nodiscard]] std::stop_token Token() const { return source_.get_token(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
  std::stop_source source_;
};

// Waits for `d` on a context nobody cancels: a short pause between retries on the caller's own
// thread that nothing needs to cut short.
void Pause(Duration d);

}  // namespace hushgate::base
