// The supervision loops of the service core and what they decide with.
#include "service/loops.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/log.h"
#include "dnsfilter/server.h"
#include "os/clock.h"
#include "os/memory.h"
#include "os/resolver.h"
#include "service/core.h"
#include "state/counters.h"
#include "winsys/enforce.h"

namespace hushgate::service {

LoopClock SystemLoopClock(LoopClock c) {
  if (!c.Now) {
    c.Now = [] { return base::Now(); };
  }
  if (!c.Monotonic) {
    // Counting through sleep: the trusted clock and the loops' periods stay right after a
    // suspend, and a wake-up is not taken for a forged internet time.
    c.Monotonic = os::SinceBoot;
  }
  if (!c.Sleep) {
    c.Sleep = sleepCtx;
  }
  return c;
}

bool sleepCtx(const base::Context& ctx, base::Duration d) {
  return ctx.Wait(d);
}

Ticker::Ticker(const LoopClock& clock, base::Duration period)
    : clock_(clock), period_(period), next_(clock.Monotonic() + period) {}

bool Ticker::Wait(const base::Context& ctx) {
  const base::Duration now = clock_.Monotonic();
  if (now < next_) {
    if (!clock_.Sleep(ctx, next_ - now)) {
      return false;
    }
  } else if (ctx.Cancelled()) {
    return false;
  }
  // The tick just taken is spent; so is every one up to now.
  const base::Duration late = clock_.Monotonic() - next_;
  next_ += period_ * (late >= base::Duration::zero() ? late / period_ + 1 : 1);
  return true;
}

bool LeaseExpired(const state::Settings& s, base::Time now) {
  return s.Installed && !s.LeaseEndsAt.IsZero() && !now.Before(s.LeaseEndsAt);
}

std::string LeaseNote(base::Time now) {
  // RFC 3339 at the local offset begins with the local date and time to the second.
  std::string stamp = base::FormatRFC3339(now.Local()).substr(0, 19);
  if (stamp.size() > 10) {
    stamp[10] = ' ';
  }
  return fmt::format(
      "{}: Hushgate removed itself because its test lease ran out (install -lease-minutes).\r\n",
      stamp);
}

bool allLoopback(const std::vector<std::string>& addresses) {
  if (addresses.empty()) {
    return false;
  }
  for (const std::string& a : addresses) {
    const auto ip = base::ParseIP(a);
    if (!ip) {
      return false;
    }
    if (ip->V4) {
      if (ip->Bytes[0] != 127) {
        return false;
      }
      continue;
    }
    bool zeros10 = true;
    for (int i = 0; i < 10; ++i) {
      zeros10 = zeros10 && ip->Bytes[i] == 0;
    }
    const bool mapped = zeros10 && ip->Bytes[10] == 0xff && ip->Bytes[11] == 0xff;
    const bool one = zeros10 && ip->Bytes[10] == 0 && ip->Bytes[11] == 0 && ip->Bytes[12] == 0 &&
                     ip->Bytes[13] == 0 && ip->Bytes[14] == 0 && ip->Bytes[15] == 1;
    if (!(one || (mapped && ip->Bytes[12] == 127))) {
      return false;
    }
  }
  return true;
}

bool bypassed(const base::Context& ctx, const Lookup& lookup, const LoopClock& clock) {
  if (!lookup) {
    return false;
  }
  std::random_device rd;
  for (int attempt = 0; attempt < BypassAttempts; ++attempt) {
    if (attempt > 0 && !clock.Sleep(ctx, BypassRetryPause)) {
      return false;
    }
    const std::uint32_t n = rd();
    const std::string name = fmt::format("{:08x}{}", n, dnsfilter::CanarySuffix);
    auto addrs = lookup(name, BypassLookupTimeout);
    if (addrs) {
      const auto v4 = dnsfilter::CanaryV4(name);
      const std::string own = fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
      if (allLoopback(*addrs) && std::find(addrs->begin(), addrs->end(), own) != addrs->end()) {
        return false;  // the filter answered; another program would not know its address
      }
    } else if (!base::Is(addrs.error(), os::ErrNameNotFound)) {
      return false;  // undecided
    }
  }
  return true;
}

void Core::enforce(bool full) {
  if (opts_.Enforce) {
    if (base::Status st = opts_.Enforce(full, *combined_); !st) {
      base::Logf("enforce(full={}): {}", full, st.error().Text());
    }
  }
  if (auto s = store_.Load(); s && dns_) {
    dns_->SetUpstreams(opts_.Upstreams ? opts_.Upstreams(*s) : std::vector<std::string>{});
  }
}

bool InstallWatch::Expired(base::Time mark, base::Time now, base::Duration mono) {
  if (mark.IsZero()) {
    seen_ = {};
    return false;
  }
  if (seen_ != mark) {
    seen_ = mark;
    seenAt_ = mono;
  }
  // By this process's monotonic clock since it first saw the mark, so that a PC clock set
  // back cannot keep a half-done install open; by the PC clock for a mark older than this
  // process.
  return mono - seenAt_ > installGuard || now.Sub(mark) > installGuard;
}

bool FinishRoadPass(state::Store& store, InstallWatch& watch, base::Time now, base::Duration mono,
                    const std::function<base::Status()>& remove) {
  auto s = store.Load();
  if (!s || !s->Installed) {
    return false;
  }
  bool road = s->Road == state::RoadTeardown;
  if (!road && watch.Expired(s->InstallPendingSince, now, mono)) {
    // Decided and recorded in one update, so an installer's clear that lands first wins and
    // one that lands later finds the road begun.
    (void)store.Update([&road](state::Settings& u) -> base::Status {
      road = u.Installed && !u.InstallPendingSince.IsZero() && u.Road.empty();
      if (road) {
        u.Road = std::string(state::RoadTeardown);
      }
      return {};
    });
    if (road) {
      base::Logf("install did not finish within {}: removing the half-done install",
                 base::FormatDuration(installGuard));
    }
  }
  // A removal in progress, begun here or by another process, is finished; until it can be
  // (adapter DNS given back), the service goes on serving names.
  return road && remove().has_value();
}

void Core::repairLoop(const base::Context& ctx) {
  Ticker tick(time_, RepairEvery);
  InstallWatch watch;
  for (std::int64_t pass = 0; !ctx.Cancelled(); ++pass) {
    if (FinishRoadPass(store_, watch, time_.Now(), time_.Monotonic(),
                       [this] { return remove(); })) {
      return;
    }
    takeHeldPorts();
    const bool full = pass % RepairFullEvery == 0;
    enforce(full);
    if (base::Status st = saveStats(); !st) {
      base::Logf("stats: {}", st.error().Text());
    }
    if (full) {
      if (opts_.ReleaseMemory) {
        opts_.ReleaseMemory();
      } else {
        os::ReleaseFreeHeap();
      }
    }
    if (!tick.Wait(ctx)) {
      return;
    }
  }
}

void Core::canaryLoop(const base::Context& ctx) {
  if (!time_.Sleep(ctx, CanaryFirst)) {
    return;
  }
  Ticker tick(time_, CanaryEvery);
  do {
    auto s = store_.Load();
    if (s && s->Installed && s->PausedSince.IsZero() && bypassed(ctx, opts_.ResolveName, time_)) {
      base::Log("canary: DNS is bypassing the filter; repairing");
      enforce(false);
      (void)store_.Update([this](state::Settings& u) -> base::Status {
        state::Count(u, state::BypassCounter, time_.Now());
        return {};
      });
    }
  } while (tick.Wait(ctx));
}

void Core::healthLoop(const base::Context& ctx) {
  failsafe::Tracker tracker;
  if (auto s = store_.Load(); s && !s->PausedSince.IsZero()) {
    tracker.Paused = true;
  }
  if (!time_.Sleep(ctx, tracker.Paused ? HealthFirstPaused : HealthFirst)) {
    return;
  }
  Ticker tick(time_, HealthEvery);
  do {
    auto s = store_.Load();
    if (!s || !s->Installed || !opts_.CheckHealth) {
      continue;
    }
    switch (tracker.Observe(opts_.CheckHealth(*s))) {
      // A pause or resume the settings did not take is decided again from new probes;
      // otherwise the tracker and the enforcement passes would disagree for good.
      case failsafe::Action::Pause:
        tracker.Paused = pauseProtection();
        break;
      case failsafe::Action::Resume:
        tracker.Paused = !resumeProtection();
        break;
      case failsafe::Action::None:
        break;
    }
  } while (tick.Wait(ctx));
}

bool Core::pauseProtection() {
  state::Settings copy;
  bool copied = false;
  const base::Status st = store_.Update([&](state::Settings& s) -> base::Status {
    if (s.PausedSince.IsZero()) {
      s.PausedSince = time_.Now();
      ++s.PauseCount;
    }
    copy = s;
    copied = true;
    return {};
  });
  base::Log(
      "failsafe: filter and filtering resolvers do not answer but the network's DNS does; "
      "protection PAUSED, DNS given back");
  if (!st) {
    // DNS is given back all the same: a broken filter must not keep the PC offline.
    base::Logf("failsafe: pause: {}", st.error().Text());
    if (!copied) {
      if (auto s = store_.Load(); s) {
        copy = std::move(*s);
      }
    }
  }
  if (opts_.PauseDNS) {
    if (base::Status p = opts_.PauseDNS(copy); !p) {
      base::Logf("failsafe: pause: {}", p.error().Text());
    }
  }
  return st.has_value();
}

bool Core::resumeProtection() {
  const base::Status st = store_.Update([](state::Settings& s) -> base::Status {
    s.PausedSince = base::Time{};
    return {};
  });
  base::Log("failsafe: filter answers again; protection RESUMED");
  if (!st) {
    base::Logf("failsafe: resume: {}", st.error().Text());
    return false;
  }
  if (opts_.ForceFullPass) {
    opts_.ForceFullPass();
  }
  enforce(true);
  return true;
}

void Core::leaseLoop(const base::Context& ctx) {
  Ticker tick(time_, LeaseEvery);
  while (tick.Wait(ctx)) {
    auto s = store_.Load();
    const base::Time now = time_.Now();
    if (!s || !LeaseExpired(*s, now)) {
      continue;
    }
    const std::string note = LeaseNote(now);
    if (opts_.WriteLeaseNote) {
      (void)opts_.WriteLeaseNote(note);
    }
    // One log line: the note's own line end is left to the log.
    base::Logf("lease: {}", std::string_view(note).substr(0, note.find_last_not_of("\r\n") + 1));
    (void)remove();
    return;
  }
}

void Core::clockLoop(const base::Context& ctx) {
  Ticker tick(time_, ClockEvery);
  bool synced = false;  // a synchronisation succeeded in this loop
  base::Duration lastSync{};
  bool wasOff = false;
  bool refusing = false;  // the last synchronisation was refused as too far from the clock
  do {
    const bool due = !clock_->Now().Known ||
                     (synced && time_.Monotonic() - lastSync > ResyncEvery) || clock_->Drifted();
    if (!due) {
      continue;
    }
    if (opts_.BeforeSync) {
      if (base::Status cleaned = opts_.BeforeSync(*combined_); !cleaned) {
        base::Logf("clock: {}", cleaned.error().Text());
      }
    }
    if (base::Status st = clock_->Sync(ctx.Token()); !st) {
      const bool refused = base::Is(st.error(), trustedtime::ErrDisagrees);
      if (refused) {
        base::Logf("clock: {}; refused, the lock keeps the time it counted", st.error().Text());
      } else if (!ctx.Cancelled()) {
        base::Logf("clock: {}", st.error().Text());
      }
      if (refused) {
        // Answered, so not asked again before ResyncEvery unless the PC clock moves.
        lastSync = time_.Monotonic();
        if (!refusing) {
          // One count for a run of refusals: the forged answer stays until someone takes it
          // away.
          const base::Status counted = store_.Update([this](state::Settings& s) -> base::Status {
            winsys::noteTamper(s, winsys::TamperTrustedTime, time_.Now());
            return {};
          });
          if (!counted) {
            base::Logf("clock: {}", counted.error().Text());
          }
        }
        refusing = true;
      }
      continue;
    }
    refusing = false;
    synced = true;
    lastSync = time_.Monotonic();
    const base::Time trusted = clock_->Now().Time;
    const base::Duration skew = clock_->Skew();
    const bool off = skew > trustedtime::Skew || skew < -trustedtime::Skew;
    const bool changed = off && !wasOff;
    const base::Status st = store_.Update([&](state::Settings& s) -> base::Status {
      s.TrustedAt = trusted;
      if (changed) {
        state::Count(s, state::ClockChangeCounter, trusted);
      }
      return {};
    });
    if (!st) {
      base::Logf("clock: {}", st.error().Text());
    }
    wasOff = off;
    if (off) {
      base::Logf(
          "clock: the PC clock is {} away from the internet time; the lock uses the "
          "internet time",
          base::FormatDuration(skew));
    }
  } while (tick.Wait(ctx));
}

void Core::clockJumpLoop(const base::Context& ctx) {
  struct reading {
    base::Time Wall;
    base::Duration Mono;
  };
  const auto read = [this] { return reading{time_.Now(), time_.Monotonic()}; };
  reading last = read();
  bool pending = false;
  bool refreshed = false;  // registered again at least once
  base::Duration lastRefresh{};
  Ticker tick(time_, ClockJumpEvery);
  while (tick.Wait(ctx)) {
    const reading now = read();
    const base::Duration moved = now.Wall.Sub(last.Wall) - (now.Mono - last.Mono);
    last = now;
    if (moved > ClockJump || moved < -ClockJump) {
      pending = true;
    }
    if (!pending || (refreshed && now.Mono - lastRefresh <= WatchdogRefreshEvery)) {
      continue;
    }
    const base::Status st =
        opts_.RefreshWatchdogTask ? opts_.RefreshWatchdogTask() : base::Status{};
    if (st) {
      base::Log("watchdog task: registered again after a clock change");
    } else {
      base::Logf("watchdog task: could not register again after a clock change: {}",
                 st.error().Text());
    }
    refreshed = true;
    lastRefresh = time_.Monotonic();
    pending = false;
  }
}

void Core::lockLoop(const base::Context& ctx) {
  Ticker tick(time_, LockEvery);
  do {
    auto s = store_.Load();
    if (!s || !s->Lock) {
      continue;
    }
    const trustedtime::Reading now = clock_->Now();
    if (!now.Known) {
      continue;  // an expired window stays as it is until the time is known
    }
    lock::State copy = *s->Lock;
    if (!copy.Advance(now.Time)) {
      continue;
    }
    // A failed save is tried again at the next pass.
    (void)store_.Update([&now](state::Settings& u) -> base::Status {
      if (u.Lock) {
        u.Lock->Advance(now.Time);
      }
      return {};
    });
  } while (tick.Wait(ctx));
}

}  // namespace hushgate::service
