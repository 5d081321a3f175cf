// The one wait: it ends at its deadline, at once on a cancel (one before the wait included),
// and no cancel is lost to a waiter however the two threads interleave.
#include "base/context.h"

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace hushgate::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Context, WaitsTheDurationOrEndsAtOnceOnCancel) {
  Context never;
  auto t0 = Clock::now();
  EXPECT_TRUE(never.Wait(30ms));
  EXPECT_GE(Clock::now() - t0, 30ms);

  Context stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.Cancel();
  });
  t0 = Clock::now();
  EXPECT_FALSE(stop.Wait(1h));
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_FALSE(stop.Wait(0s));  // already stopped
}

TEST(Context, ACancelBeforeTheWaitEndsItAtOnce) {
  struct Case {
    std::string_view name;
    bool cancelled;
    Duration d;
    bool want;
  };
  const Case cases[] = {
      {"zero, not cancelled: only checks", false, 0s, true},
      {"negative, not cancelled: only checks", false, -1s, true},
      {"zero, cancelled", true, 0s, false},
      {"an hour, cancelled", true, 1h, false},
      {"beyond the clock's range, cancelled", true, Duration::max(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    if (c.cancelled) {
      ctx.Cancel();
    }
    const auto t0 = Clock::now();
    EXPECT_EQ(ctx.Wait(c.d), c.want);
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(ctx.Cancelled(), c.cancelled);
    EXPECT_EQ(ctx.Token().stop_requested(), c.cancelled);
  }
  Context ctx;
  ctx.Cancel();
  ctx.Cancel();  // again: nothing more
  EXPECT_FALSE(ctx.WaitUntil(Clock::time_point::max()));
}

TEST(Context, EndsAWaitAtItsDeadline) {
  Context ctx;
  const auto deadline = Clock::now() + 20ms;
  EXPECT_TRUE(ctx.WaitUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_FALSE(ctx.Cancelled());

  const auto t0 = Clock::now();
  Pause(20ms);
  EXPECT_GE(Clock::now() - t0, 20ms);
}

// A lost wake-up leaves a waiter asleep until its deadline: the round then ends by time, not
// by the cancel. The cancel lands before, while and after the waiters begin to wait.
TEST(Context, LosesNoCancelAcrossThreads) {
  constexpr int rounds = 1000;
  constexpr auto limit = 10s;
  std::atomic<int> slept{0};
  std::atomic<int> passed{0};
  for (int round = 0; round < rounds && slept == 0; ++round) {
    Context ctx;
    std::thread waitFor([&] {
      const auto t0 = Clock::now();
      passed += ctx.Wait(limit) ? 1 : 0;
      slept += Clock::now() - t0 >= limit ? 1 : 0;
    });
    std::thread waitUntil([&] {
      const auto deadline = Clock::now() + limit;
      passed += ctx.WaitUntil(deadline) ? 1 : 0;
      slept += Clock::now() >= deadline ? 1 : 0;
    });
    for (int i = 0; i < round % 64; ++i) {
      std::this_thread::yield();
    }
    ctx.Cancel();
    waitFor.join();
    waitUntil.join();
  }
  EXPECT_EQ(slept.load(), 0);
  EXPECT_EQ(passed.load(), 0);
}

}  // namespace
}  // namespace hushgate::base
