// What the supervision loops of the service core run on: the clocks they read and wait on, a
// ticker, and the small decisions they take (a test lease ran out, DNS goes around the filter).
// The loops themselves are methods of Core (core.h).
//
// Thread safety: the functions keep no state. A LoopClock's functions are called from every
// loop thread at once and must be safe for that; a Ticker belongs to one thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "state/settings.h"
#include "state/store.h"

namespace hushgate::service {

// How long an installation may stay unfinished before the service removes it.
inline constexpr base::Duration installGuard = std::chrono::minutes(5);

// How long the install mark has been set, for the repair loop's guard. One per loop thread.
class InstallWatch {
 public:
  // True when `mark` (InstallPendingSince; zero: none) has been set for more than
  // installGuard: by the monotonic clock `mono` since this watch first saw it, or by the PC
  // clock `now`.
  bool Expired(base::Time mark, base::Time now, base::Duration mono);

 private:
  base::Time seen_;
  base::Duration seenAt_{};
};

// The repair loop's look at the road before each pass (`now`: PC clock, `mono`: monotonic):
// an install mark that outlived the guard begins the removal (recorded in the settings in
// the same update that checked the mark); a removal in progress is finished by `remove`.
// True when `remove` succeeded: protection is off and the service ends.
bool FinishRoadPass(state::Store& store, InstallWatch& watch, base::Time now, base::Duration mono,
                    const std::function<base::Status()>& remove);

// Loop timing: first pass and period.
inline constexpr base::Duration RepairEvery = std::chrono::seconds(15);
inline constexpr int RepairFullEvery = 4;  // every fourth repair pass is a full one
inline constexpr base::Duration CanaryFirst = std::chrono::seconds(45);
inline constexpr base::Duration CanaryEvery = std::chrono::seconds(60);
inline constexpr base::Duration HealthFirst = std::chrono::seconds(90);
inline constexpr base::Duration HealthFirstPaused = std::chrono::seconds(20);
inline constexpr base::Duration HealthEvery = std::chrono::seconds(60);
inline constexpr base::Duration LeaseEvery = std::chrono::seconds(5);
inline constexpr base::Duration ClockEvery = std::chrono::seconds(10);
inline constexpr base::Duration ClockJumpEvery = std::chrono::seconds(2);
inline constexpr base::Duration LockEvery = std::chrono::seconds(30);

// The clock loop synchronises at least this often.
inline constexpr base::Duration ResyncEvery = std::chrono::minutes(30);
// A PC clock that moved this much more (or less) than the monotonic clock between two
// readings of the clock-jump loop has been set.
inline constexpr base::Duration ClockJump = std::chrono::seconds(3);
// The watchdog task is registered again at most this often.
inline constexpr base::Duration WatchdogRefreshEvery = std::chrono::seconds(15);

// The bypass test: attempts, the lookup's time limit and the pause between attempts.
inline constexpr int BypassAttempts = 3;
inline constexpr std::chrono::milliseconds BypassLookupTimeout{4000};
inline constexpr base::Duration BypassRetryPause = std::chrono::seconds(2);

// The note a test installation leaves when its lease ran out.
inline constexpr std::string_view LeaseNotePath = "C:\\Users\\Public\\hushgate-lease-ended.txt";

// The clocks of the loops.
struct LoopClock {
  // The PC clock.
  std::function<base::Time()> Now;
  // The monotonic clock: time since any fixed start.
  std::function<base::Duration()> Monotonic;
  // Waits until the monotonic clock has moved by the duration (true) or the context is
  // cancelled (false, at once).
  std::function<bool(const base::Context&, base::Duration)> Sleep;
};

// The loops' wait on the real clock: `d` passes (true) or the context is cancelled first
// (false; at once when it already is).
bool sleepCtx(const base::Context& ctx, base::Duration d);

// `c` with each empty function replaced by the system's: base::Now, the time since boot and
// sleepCtx.
[[nodiscard]] LoopClock SystemLoopClock(LoopClock c);

// Ticks every period on the monotonic clock, counting from its creation. A tick that passed
// while the owner was busy is taken at once, and ticks missed beyond it are not made up: the
// next one is the next on the schedule.
class Ticker {
 public:
  Ticker(const LoopClock& clock, base::Duration period);
  // Waits for the next tick; false when `ctx` was cancelled first.
  bool Wait(const base::Context& ctx);

 private:
  const LoopClock& clock_;
  const base::Duration period_;
  base::Duration next_;
};

// Protection is installed, the settings carry a test lease, and `now` is not before its end.
[[nodiscard]] bool LeaseExpired(const state::Settings& s, base::Time now);

// The text of the lease note for the PC-clock time `now`, in the PC's local time.
[[nodiscard]] std::string LeaseNote(base::Time now);

// A non-empty list of addresses that all parse and are all loopback (127.0.0.0/8, ::1, or
// 127.0.0.0/8 mapped into IPv6).
[[nodiscard]] bool allLoopback(const std::vector<std::string>& addresses);

// The operating system's resolver: the addresses of a name, or an error that is (or wraps)
// os::ErrNameNotFound when the name does not exist.
using Lookup = std::function<base::Result<std::vector<std::string>>(
    std::string_view name, std::chrono::milliseconds timeout)>;

// Whether lookups go around the filter: up to BypassAttempts lookups of fresh names under
// dnsfilter::CanarySuffix, BypassRetryPause apart. False as soon as one is answered with
// loopback only, among it the filter's own address for that name (dnsfilter::CanaryV4: the
// filter answered), or fails other than with "not found" (undecided), and when `stop` is
// cancelled; true when every attempt came back "not found", with a real address, or with
// loopback that is not the filter's answer (another program answers in its place).
[[nodiscard]] bool bypassed(const base::Context& ctx, const Lookup& lookup, const LoopClock& clock);

}  // namespace hushgate::service
