#include "os/clock.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace hushgate::os {
namespace {

// Counted in the right unit: it moves with the steady clock while the PC is awake.
TEST(SinceBoot, AdvancesWithTheSteadyClock) {
  const base::Duration boot0 = SinceBoot();
  const auto steady0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const base::Duration boot = SinceBoot() - boot0;
  const auto steady = std::chrono::steady_clock::now() - steady0;
  EXPECT_GT(boot0, base::Duration::zero());
  EXPECT_NEAR(std::chrono::duration<double>(boot).count(),
              std::chrono::duration<double>(steady).count(), 0.035);
}

}  // namespace
}  // namespace hushgate::os
