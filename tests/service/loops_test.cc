// The supervision loops of the service core, run on a manual clock: when each loop passes, and
// what it does to the settings and the system (through recording hooks) in the cases that
// matter: pausing and resuming, bypasses, an unfinished install, clock changes, the lock
// waiting for the time and an expired test lease.
#include "service/loops.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "dnsfilter/server.h"
#include "dnsstub/stub.h"
#include "dnswire/message.h"
#include "e2e/dns_client.h"
#include "http/holder.h"
#include "os/files.h"
#include "os/resolver.h"
#include "service/core.h"
#include "service/manual_clock.h"
#include "tempstore/tempstore.h"
#include "winsys/enforce.h"

namespace hushgate::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::ManualClock;

// The number of loops that sleep on the manual clock in a running core. The clock helpers wait for
// exactly this many sleepers, so a change in the number of loops must be made here too. Where a
// loop ends for good, the tests pass one less.
constexpr int allLoops = 7;

// Dereferences the parse result unchecked, so it is meant for valid literals only.
base::Time at(std::string_view rfc3339) {
  return *base::ParseRFC3339(rfc3339);
}

TEST(Ticker, TakesAMissedTickAtOnceAndDoesNotMakeUpTheRest) {
  ManualClock clock(at("2026-12-14T09:30:00Z"));
  const LoopClock loop = clock.Loop();
  const base::Duration start = clock.Monotonic();
  Ticker tick(loop, 10s);
  base::Context stop;

  // A pass that took 35 s: the tick at 10 s is taken at once; 20 and 30 are dropped.
  clock.Advance(35s);
  EXPECT_TRUE(tick.Wait(stop));
  EXPECT_EQ(clock.Monotonic() - start, 35s);

  auto next = std::async(std::launch::async, [&] { return tick.Wait(stop); });
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_EQ(clock.NextDeadline() - start, 40s);  // on the schedule, not 45 s
  ASSERT_TRUE(clock.Run(5s, 0));
  EXPECT_TRUE(next.get());
  EXPECT_EQ(clock.Monotonic() - start, 40s);

  auto stopped = std::async(std::launch::async, [&] { return tick.Wait(stop); });
  ASSERT_TRUE(clock.BlockUntil(1));
  stop.Cancel();
  EXPECT_FALSE(stopped.get());
}

TEST(LeaseExpired, NeedsAnInstalledLeaseThatEnded) {
  // The end itself already counts as expired, 1 ns before it does not. A zero lease means there is
  // none, however late it is.
  const base::Time end = at("2026-12-14T10:00:00Z");
  struct Case {
    const char* name;
    bool installed;
    base::Time lease;
    base::Time now;
    bool want;
  } cases[] = {
      {"before the end", true, end, end.Add(-1ns), false},
      {"at the end", true, end, end, true},
      {"after the end", true, end, end.Add(1h), true},
      {"no lease", true, base::Time{}, end, false},
      {"not installed", false, end, end.Add(1h), false},
  };
  for (const Case& c : cases) {
    state::Settings s;
    s.Installed = c.installed;
    s.LeaseEndsAt = c.lease;
    EXPECT_EQ(LeaseExpired(s, c.now), c.want) << c.name;
  }
}

// One address that is not loopback, or does not parse, spoils the whole list, and an empty list is
// false too. The whole 127.x.x.x range and its IPv4-mapped IPv6 form count as loopback. The name
// "localhost" does not, since names are not resolved here.
TEST(AllLoopback, OnlyParseableLoopbackAddresses) {
  struct Case {
    std::vector<std::string> addrs;
    bool want;
  } cases[] = {
      {{"127.0.0.1"}, true},
      {{"127.0.0.1", "::1"}, true},
      {{"127.255.0.9", "::ffff:127.0.0.1"}, true},
      {{}, false},
      {{"127.0.0.1", "93.184.216.34"}, false},
      {{"::2"}, false},
      {{"::ffff:10.0.0.1"}, false},
      {{"0.0.0.0"}, false},
      {{"localhost"}, false},
      {{"127.0.0.1", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allLoopback(c.addrs), c.want) << ::testing::PrintToString(c.addrs);
  }
}

TEST(LeaseNote, LocalDateAndTimeToTheSecond) {
  const base::Time t = at("2026-12-14T09:30:05.75Z");
  // Drops the 0.75 s, so the note shows second 05 and not a rounded 06.
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  tm local{};
  // The expected text is made with the machine's own time zone, so the test holds in any zone.
  localtime_r(&secs, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_EQ(LeaseNote(t), std::string(stamp) +
                              ": Hushgate removed itself because its test lease ran out (install "
                              "-lease-minutes).\r\n");
}

// The filter's answer to a canary name, as the system's resolver returns it.
std::vector<std::string> filterAnswer(std::string_view name) {
  const auto a = dnsfilter::CanaryV4(name);
  return {fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]), "::1"};
}

TEST(Bypassed, DecidesFromUpToThreeCanaryLookups) {
  using Answer = base::Result<std::vector<std::string>>;
  using Answers = std::function<Answer(std::string_view name)>;
  const Answers notFound = [](std::string_view) -> Answer {
    return std::unexpected(base::Wrap(os::ErrNameNotFound, "x"));
  };
  const Answers timedOut = [](std::string_view) -> Answer {
    return std::unexpected(base::Wrap(os::ErrLookupTimeout, "x"));
  };
  const Answers filter = [](std::string_view name) -> Answer { return filterAnswer(name); };
  const Answers real = [](std::string_view) -> Answer {
    return std::vector<std::string>{"93.184.216.34"};
  };
  // Another program on the filter's port, answering every name with loopback.
  const Answers blanket = [](std::string_view) -> Answer {
    return std::vector<std::string>{"127.0.0.1", "::1"};
  };
  const Answers otherName = [](std::string_view) -> Answer {
    return filterAnswer("00000000.hushgate-canary.invalid");
  };
  struct Case {
    const char* name;
    std::vector<Answers> answers;
    bool want;
    int lookups;
  } cases[] = {
      {"the filter answers", {filter}, false, 1},
      {"not found three times", {notFound, notFound, notFound}, true, 3},
      {"real addresses three times", {real, notFound, real}, true, 3},
      {"the filter answers the last", {notFound, real, filter}, false, 3},
      {"a time-out is undecided", {notFound, timedOut}, false, 2},
      {"loopback for every name is not the filter", {blanket, blanket, blanket}, true, 3},
      {"an answer replayed from another name is not the filter",
       {otherName, otherName, otherName},
       true,
       3},
  };
  for (const Case& c : cases) {
    ManualClock clock(at("2026-12-14T09:30:00Z"));
    const LoopClock loop = clock.Loop();
    std::vector<std::string> names;
    const Lookup lookup = [&](std::string_view name, std::chrono::milliseconds timeout) {
      EXPECT_EQ(timeout, 4000ms);
      names.emplace_back(name);
      return c.answers[names.size() - 1](name);
    };
    base::Context stop;
    auto got = std::async(std::launch::async, [&] { return bypassed(stop, lookup, loop); });
    // The attempts are 2 s apart.
    for (int i = 1; i < c.lookups; ++i) {
      ASSERT_TRUE(clock.BlockUntil(1)) << c.name;
      EXPECT_EQ(clock.NextDeadline() - clock.Monotonic(), 2s) << c.name;
      clock.Advance(2s);
    }
    EXPECT_EQ(got.get(), c.want) << c.name;
    ASSERT_EQ(static_cast<int>(names.size()), c.lookups) << c.name;
    for (const std::string& n : names) {
      EXPECT_EQ(n.size(), 8 + std::string_view(".hushgate-canary.invalid").size()) << n;
      EXPECT_TRUE(n.ends_with(".hushgate-canary.invalid")) << n;
      EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), 8u) << n;
    }
    if (names.size() > 1) {
      EXPECT_NE(names[0], names[1]) << "a fresh name each time";
    }
  }
}

// What a recording hook saw and when (whole seconds since the core started).
struct Call {
  std::string What;
  // Cut to whole seconds: a call at 15.9 s would be stored as 15.
  int At;
  friend bool operator==(const Call&, const Call&) = default;
};

// The platform's files, with writes that fail while failWrites is set (a full disk).
class failingFiles final : public os::Files {
 public:
  base::Status WriteSynced(const std::string& path, std::string_view bytes) override {
    if (failWrites) {
      return base::Fail(base::Wrap(os::ErrSystem, "disk full"));
    }
    return real_->WriteSynced(path, bytes);
  }
  base::Status Replace(const std::string& from, const std::string& to) override {
    return real_->Replace(from, to);
  }
  base::Result<std::uint32_t> Attributes(const std::string& path) override {
    return real_->Attributes(path);
  }
  base::Status SetAttributes(const std::string& path, std::uint32_t attrs) override {
    return real_->SetAttributes(path, attrs);
  }
  base::Result<std::unique_ptr<os::FileLock>> Lock(const std::string& path,
                                                   base::Duration wait) override {
    return real_->Lock(path, wait);
  }
  base::Result<std::string> Read(const std::string& path, std::size_t limit) override {
    return real_->Read(path, limit);
  }
  base::Result<std::unique_ptr<os::FileWriter>> Create(const std::string& path) override {
    return real_->Create(path);
  }
  base::Result<os::FileInfo> Stat(const std::string& path) override { return real_->Stat(path); }
  base::Status Remove(const std::string& path) override { return real_->Remove(path); }
  base::Status RemoveAll(const std::string& path) override { return real_->RemoveAll(path); }
  base::Status MakeFolders(const std::string& path) override { return real_->MakeFolders(path); }
  base::Result<std::vector<std::string>> List(const std::string& folder) override {
    return real_->List(folder);
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    return real_->Rename(from, to);
  }

  // Atomic because the test switches it while the core's loops may be saving.
  std::atomic<bool> failWrites{false};

 private:
  std::unique_ptr<os::Files> real_ = os::NewFiles();
};

// A core on test ports whose loops run on a manual clock and whose system actions record
// their calls. One per case: the clock does not go back.
class rig {
 public:
  // Does not start the core: a test first writes its settings with save() and adjusts the members
  // the hooks read, then calls start().
  rig() {
    dir_ = testsupport::FreshDir("hushgate-loops");
    store_ = testsupport::NewFileStore(dir_, *files_);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      log_ += line;
    });
  }
  // The core goes first because its threads call hooks that use this object's members and the log
  // sink. It is null when a test never got as far as start().
  ~rig() {
    if (core_) {
      core_->Stop();
      core_.reset();
    }
    base::SetLogSink({});
    fs::remove_all(dir_);
  }
  rig(const rig&) = delete;
  rig& operator=(const rig&) = delete;

  // ASSERT returns from this function only, so a failed save marks the test as failed but does not
  // end the caller by itself.
  void save(const std::function<void(state::Settings&)>& change) {
    ASSERT_TRUE(store_->Update([&](state::Settings& s) -> base::Status {
      change(s);
      return {};
    }));
  }
  // A failed load marks the test as failed and gives default settings, so the caller can go on
  // reading fields.
  state::Settings load() {
    auto s = store_->Load();
    EXPECT_TRUE(s);
    return s ? *s : state::Settings{};
  }

  // Starts the core with every loop on the manual clock, and waits until `n` of them sleep.
  void start(int n = allLoops) {
    start_ = clock_.Monotonic();
    CoreOptions o;
    o.DataDir = dir_.string();
    o.Addrs = addrs_;
    o.ListText = "listed.example\n";
    o.Now = [this] { return clock_.Now(); };
    o.Monotonic = [this] { return clock_.Monotonic(); };
    o.Sleep = [this](const base::Context& ctx, base::Duration d) { return clock_.Sleep(ctx, d); };
    o.Teardown = [this]() -> base::Status {
      record("teardown");
      return {};
    };
    o.Enforce = [this](bool full, const blocklist::Matcher&) -> base::Status {
      record(full ? "enforce full" : "enforce light");
      return {};
    };
    o.BeforeSync = [this](const blocklist::Matcher& m) -> base::Status {
      record(m.Match("listed.example").Blocked() ? "clean hosts" : "clean hosts without list");
      return {};
    };
    o.CheckHealth = [this](const state::Settings&) {
      record("probe");
      std::lock_guard l(mu_);
      const std::size_t i = std::min(probeIndex_++, probes_.size() - 1);
      return probes_[i];
    };
    o.PauseDNS = [this](const state::Settings& s) -> base::Status {
      record("pause dns");
      std::lock_guard l(mu_);
      pausedWith_ = s;
      return {};
    };
    o.ForceFullPass = [this] { record("force full pass"); };
    o.RefreshWatchdogTask = [this]() -> base::Status {
      record("watchdog task");
      if (refreshFails_) {
        return base::Fail(base::Error("boom"));
      }
      return {};
    };
    o.ResolveName = [this](std::string_view name,
                           std::chrono::milliseconds) -> base::Result<std::vector<std::string>> {
      record("lookup");
      std::lock_guard l(mu_);
      if (!filterAnswers_) {
        return std::unexpected(base::Wrap(os::ErrNameNotFound, "canary"));
      }
      return filterAnswer(name);
    };
    o.WriteLeaseNote = [this](std::string_view text) -> base::Status {
      record("lease note");
      std::lock_guard l(mu_);
      note_ = text;
      return {};
    };
    o.ReleaseMemory = [this] { record("release memory"); };
    // Two agreeing sources of the internet time, which runs with the monotonic clock from
    // internetAt0_; while sourcesUp_ is false they fail.
    for (int i = 0; i < 2; ++i) {
      o.ClockSources.push_back(
          [this, i](std::stop_token,
                    std::chrono::steady_clock::time_point) -> base::Result<base::Time> {
            if (i == 0) {
              record("time source");
            }
            if (!sourcesUp_) {
              return base::Fail(base::Error("no route"));
            }
            return internetAt0_.Add(clock_.Monotonic() - start_ +
                                    std::chrono::seconds(forgedBy_.load()));
          });
    }
    core_ = std::make_unique<Core>(*store_, std::move(o));
    core_->OnDone([this] { done_.set_value(); });
    ASSERT_TRUE(core_->Start());
    ASSERT_TRUE(clock_.BlockUntil(n));
  }

  // Moves time on by `d` with `n` loops running.
  void run(base::Duration d, int n = allLoops) { ASSERT_TRUE(clock_.Run(d, n)); }
  // Waits until the core ends the service by itself (real time, bounded).
  bool removed() { return doneFuture_.wait_for(10s) == std::future_status::ready; }
  // Counts from the first wall time and does not follow later SetWall calls.
  base::Time wallAt(int seconds) const { return wall0_.Add(std::chrono::seconds(seconds)); }

  void record(std::string what) {
    // Worked out before mu_ is taken, so the clock is not called with this lock held.
    const int when = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Monotonic() - start_).count());
    std::lock_guard l(mu_);
    calls_.push_back(Call{std::move(what), when});
  }
  // When `what` was called, in seconds.
  std::vector<int> times(std::string_view what) {
    std::lock_guard l(mu_);
    std::vector<int> out;
    for (const Call& c : calls_) {
      if (c.What == what) {
        out.push_back(c.At);
      }
    }
    return out;
  }
  std::string log() {
    std::lock_guard l(mu_);
    return log_;
  }
  int logCount(std::string_view line) {
    // Searches a copy, so mu_ is not held during the search and the core can go on logging.
    const std::string text = log();
    int n = 0;
    for (std::size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) {
      ++n;
    }
    return n;
  }

  const base::Time wall0_ = at("2026-12-14T09:30:00Z");
  ManualClock clock_{wall0_};
  base::Duration start_{};
  fs::path dir_;
  std::unique_ptr<failingFiles> files_ = std::make_unique<failingFiles>();
  std::unique_ptr<state::Store> store_;
  std::promise<void> done_;
  std::future<void> doneFuture_ = done_.get_future();
  std::atomic<bool> sourcesUp_{false};
  std::atomic<bool> refreshFails_{false};
  base::Time internetAt0_ = wall0_;
  // Seconds the sources answer ahead of the internet time (answered for by someone else).
  std::atomic<std::int64_t> forgedBy_{0};

  std::mutex mu_;
  // Guarded by mu_ once the core runs:
  std::vector<Call> calls_;
  std::string log_;
  std::vector<failsafe::Probe> probes_{{.Filter = true, .Secondary = true, .Network = true}};
  std::size_t probeIndex_ = 0;
  std::optional<state::Settings> pausedWith_;
  bool filterAnswers_ = true;  // else every canary name comes back "not found"
  std::string note_;
  // Where the core listens; set before start.
  Listen addrs_{.DNSv4 = "127.0.0.1:0",
                .DNSv6 = "",
                .Page = {},
                .Hold = {},
                .APIAddr = "127.0.0.1",
                .APIPort = 0};

  std::unique_ptr<Core> core_;  // last: stopped before the hooks' state goes
};

TEST(Loops, EachLoopPassesOnItsSchedule) {
  struct Case {
    const char* name;
    bool pausedAtStart;
    // Hook name to the seconds of its calls. An empty list demands that the hook was never called,
    // while a hook left out is not checked. The repair loop passes every 15 s, the canary first at
    // 45 s and the health loop at 90 s, or at 20 s when paused, both then every 60 s. The time
    // sources fail here, so they are asked again every 10 s: 16 times up to 150 s.
    std::map<std::string, std::vector<int>> want;
  } cases[] = {
      {"active",
       false,
       {
           {"enforce full", {0, 60, 120}},  // the repair loop, a full pass every fourth
           {"enforce light", {15, 30, 45, 75, 90, 105, 135, 150}},
           {"release memory", {0, 60, 120}},
           {"lookup", {45, 105}},  // canary
           {"probe", {90, 150}},   // health
           {"time source", {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150}},
           {"watchdog task", {}},
       }},
      {"paused at start",
       true,
       {
           {"lookup", {}},  // the canary does not test while paused
           {"probe", {20, 80, 140}},
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.save([&](state::Settings& s) {
      s.Installed = true;
      s.InstalledAt = r.wall0_.Add(-24h);
      if (c.pausedAtStart) {
        s.PausedSince = r.wall0_.Add(-1h);
      }
    });
    ASSERT_NO_FATAL_FAILURE(r.start());
    // Passes due at exactly 150 s are included.
    ASSERT_NO_FATAL_FAILURE(r.run(150s));
    for (const auto& [what, when] : c.want) {
      EXPECT_EQ(r.times(what), when) << what;
    }
  }
}

TEST(Loops, HealthPausesOnTheThirdConsecutiveProbeWithOnlyTheNetworksDNS) {
  using P = failsafe::Probe;
  // The only one of the three states that leads to a pause: the fault is on this side while the
  // network's own DNS works. With nothing answering, giving DNS back would not help.
  const P onlyNetwork{.Filter = false, .Secondary = false, .Network = true};
  const P filterBroken{.Filter = false, .Secondary = true, .Network = true};
  const P nothing{.Filter = false, .Secondary = false, .Network = false};
  struct Case {
    const char* name;
    // Probes come at 90, 150, 210 s and so on. Three bad ones in a row pause at 210. In the second
    // case the probe at 150 s clears the count, so 210, 270 and 330 are the three that matter.
    std::vector<P> probes;  // the last one repeats
    int pausedAt;           // seconds after start; 0: never (within 450 s)
  } cases[] = {
      {"filter and its resolvers down, network up", {onlyNetwork}, 210},
      {"a probe with the resolvers up starts the count again",
       {onlyNetwork, filterBroken, onlyNetwork},
       330},
      {"only the filter broken", {filterBroken}, 0},
      {"nothing answers", {nothing}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    // Set before the core runs, so mu_ is not needed yet.
    r.probes_ = c.probes;
    r.save([&](state::Settings& s) {
      s.Installed = true;
      // Starts above zero to show that a pause adds one to the saved count and does not set it to
      // 1.
      s.PauseCount = 4;
    });
    ASSERT_NO_FATAL_FAILURE(r.start());
    if (c.pausedAt == 0) {
      ASSERT_NO_FATAL_FAILURE(r.run(450s));
      // 90, 150, 210, 270, 330, 390 and 450 s: enough bad probes to pause twice over, had they
      // counted.
      EXPECT_EQ(r.times("probe").size(), 7u);
      EXPECT_TRUE(r.load().PausedSince.IsZero());
      EXPECT_EQ(r.times("pause dns"), std::vector<int>{});
      continue;
    }
    // Stops one second short of the deciding probe, to show that two bad probes in a row are not
    // enough.
    ASSERT_NO_FATAL_FAILURE(r.run(std::chrono::seconds(c.pausedAt - 1)));
    EXPECT_TRUE(r.load().PausedSince.IsZero());
    ASSERT_NO_FATAL_FAILURE(r.run(1s));
    const state::Settings s = r.load();
    EXPECT_EQ(s.PausedSince, r.wallAt(c.pausedAt));
    EXPECT_EQ(s.PauseCount, 5);
    EXPECT_EQ(r.times("pause dns"), std::vector<int>{c.pausedAt});
    ASSERT_TRUE(r.pausedWith_);
    EXPECT_EQ(r.pausedWith_->PausedSince, r.wallAt(c.pausedAt)) << "DNS given back as updated";
    EXPECT_EQ(r.logCount("failsafe: filter and filtering resolvers do not answer but the "
                         "network's DNS does; protection PAUSED, DNS given back\n"),
              1);
    // Paused: further bad probes change nothing, and the canary does not test.
    ASSERT_NO_FATAL_FAILURE(r.run(240s));
    EXPECT_EQ(r.times("pause dns").size(), 1u);
    EXPECT_EQ(r.load().PauseCount, 5);
    const std::vector<int> lookups = r.times("lookup");
    // The canary passes at 45 s and then every minute, so for a pause at 210 s its last lookup is
    // at 165 s.
    EXPECT_TRUE(lookups.empty() || lookups.back() < c.pausedAt);
  }
}

TEST(Loops, PausedAtStartProbesAfter20sAndResumesAfterThreeGoodProbes) {
  rig r;
  r.save([&](state::Settings& s) {
    s.Installed = true;
    // The old start of the pause makes it easy to see below that the first two good probes leave
    // the setting untouched.
    s.PausedSince = r.wall0_.Add(-3h);
    s.PauseCount = 1;
  });
  ASSERT_NO_FATAL_FAILURE(r.start());
  ASSERT_NO_FATAL_FAILURE(r.run(139s));
  // Two good probes so far. The third is due at 140 s, one second later.
  EXPECT_EQ(r.times("probe"), (std::vector<int>{20, 80}));
  EXPECT_EQ(r.load().PausedSince, r.wall0_.Add(-3h));
  EXPECT_EQ(r.times("force full pass"), std::vector<int>{});

  ASSERT_NO_FATAL_FAILURE(r.run(1s));
  EXPECT_TRUE(r.load().PausedSince.IsZero());
  // The count is of pauses, so resuming does not change it.
  EXPECT_EQ(r.load().PauseCount, 1);
  EXPECT_EQ(r.times("force full pass"), std::vector<int>{140});
  // The pass at 140 s is outside the 15 s schedule: resuming takes DNS over again at once and does
  // not wait for the next regular pass.
  EXPECT_EQ(r.times("enforce full"), (std::vector<int>{0, 60, 120, 140}));
  EXPECT_EQ(r.logCount("failsafe: filter answers again; protection RESUMED\n"), 1);
  // Active again: the canary tests from its next pass on.
  ASSERT_NO_FATAL_FAILURE(r.run(60s));
  // The canary's passes at 45 s and 105 s fell into the pause. 165 s is its first after the
  // resume, and the next, at 225 s, is beyond this run.
  EXPECT_EQ(r.times("lookup"), std::vector<int>{165});
}

TEST(Loops, APauseOrResumeTheSettingsDidNotTakeIsDecidedAgain) {
  using P = failsafe::Probe;
  rig r;
  r.probes_ = {P{.Filter = false, .Secondary = false, .Network = true}};
  r.save([&](state::Settings& s) { s.Installed = true; });
  ASSERT_NO_FATAL_FAILURE(r.start());

  // The pause at 210 s cannot be saved: DNS is given back all the same, and since the passes
  // would take it over again, three more bad probes pause again.
  ASSERT_NO_FATAL_FAILURE(r.run(200s));
  // Covers only the 10 s around the probe at 210 s, so no other save of this test is affected.
  r.files_->failWrites = true;
  ASSERT_NO_FATAL_FAILURE(r.run(10s));
  r.files_->failWrites = false;
  EXPECT_EQ(r.times("pause dns"), std::vector<int>{210});
  EXPECT_TRUE(r.load().PausedSince.IsZero());
  EXPECT_EQ(r.logCount("failsafe: pause: "), 1);
  // Up to 390 s. The count began again after the failed save, so the probes at 270, 330 and 390 s
  // make three.
  ASSERT_NO_FATAL_FAILURE(r.run(180s));
  EXPECT_EQ(r.times("pause dns"), (std::vector<int>{210, 390}));
  EXPECT_EQ(r.load().PausedSince, r.wallAt(390));

  // The filter answers again; the resume at 570 s cannot be saved: nothing is taken over, and
  // three more good probes resume.
  {
    // The core is running now, so the script may only be changed under mu_.
    std::lock_guard l(r.mu_);
    r.probes_ = {P{.Filter = true, .Secondary = true, .Network = true}};
    r.probeIndex_ = 0;
  }
  // Up to 560 s, after the good probes at 450 s and 510 s. The third, at 570 s, falls into the
  // failing stretch.
  ASSERT_NO_FATAL_FAILURE(r.run(170s));
  r.files_->failWrites = true;
  ASSERT_NO_FATAL_FAILURE(r.run(10s));
  r.files_->failWrites = false;
  EXPECT_EQ(r.logCount("failsafe: resume: "), 1);
  // The forced pass comes only after the resume is saved. Otherwise DNS would be taken over while
  // the settings still say paused.
  EXPECT_EQ(r.times("force full pass"), std::vector<int>{});
  EXPECT_EQ(r.load().PausedSince, r.wallAt(390));
  // Up to 750 s: the good probes at 630, 690 and 750 s are counted afresh.
  ASSERT_NO_FATAL_FAILURE(r.run(180s));
  EXPECT_EQ(r.times("force full pass"), std::vector<int>{750});
  EXPECT_TRUE(r.load().PausedSince.IsZero());
}

TEST(Loops, BypassIsRepairedEveryMinuteAndCountedOnceInFiveMinutes) {
  rig r;
  r.filterAnswers_ = false;
  r.save([&](state::Settings& s) { s.Installed = true; });
  ASSERT_NO_FATAL_FAILURE(r.start());
  ASSERT_NO_FATAL_FAILURE(r.run(49s));
  EXPECT_EQ(r.times("lookup"), (std::vector<int>{45, 47, 49}));
  state::Settings s = r.load();
  EXPECT_EQ(s.BypassCount, 1);
  EXPECT_EQ(s.LastBypassAt, r.wallAt(49));

  ASSERT_NO_FATAL_FAILURE(r.run(71s));  // to 120 s: seen again in the next minute
  EXPECT_EQ(r.logCount("canary: DNS is bypassing the filter; repairing\n"), 2);
  const std::vector<int> light = r.times("enforce light");
  EXPECT_EQ(std::count(light.begin(), light.end(), 49), 1);
  EXPECT_EQ(std::count(light.begin(), light.end(), 109), 1);
  s = r.load();
  EXPECT_EQ(s.BypassCount, 1) << "repaired twice, counted once";
  EXPECT_EQ(s.LastBypassAt, r.wallAt(49));

  // At 349 s exactly 5 minutes have passed since the count, at 409 s more.
  ASSERT_NO_FATAL_FAILURE(r.run(229s));
  EXPECT_EQ(r.load().BypassCount, 1);
  ASSERT_NO_FATAL_FAILURE(r.run(60s));
  s = r.load();
  EXPECT_EQ(s.BypassCount, 2);
  EXPECT_EQ(s.LastBypassAt, r.wallAt(409));
  EXPECT_EQ(r.logCount("canary: DNS is bypassing the filter; repairing\n"), 7);
}

// Another program took the filter's port and the held HTTPS port while the service was down
// (the seconds before its restart). The service starts all the same, names each address in the
// log, counts each once, and serves them from the first repair pass that finds them free.
TEST(Loops, PortsHeldByAnotherProgramAreCountedAndTakenWhenFree) {
  auto impostor = dnsstub::Stub::Start({.A = {127, 0, 0, 1}});  // loopback for every name
  ASSERT_TRUE(impostor) << impostor.error().Text();
  auto https = http::Holder::Start("127.0.0.1:0");  // any program listening there
  ASSERT_TRUE(https) << https.error().Text();
  const std::string dnsAddr = (*impostor)->Addr();
  const std::string httpsAddr = (*https)->Addr();

  rig r;
  r.addrs_.DNSv4 = dnsAddr;
  r.addrs_.Hold = {httpsAddr};
  r.save([&](state::Settings& s) { s.Installed = true; });
  ASSERT_NO_FATAL_FAILURE(r.start());
  for (const std::string& a : {dnsAddr, httpsAddr}) {
    EXPECT_EQ(r.logCount("ports: " + a + " is held by another program ("), 1) << r.log();
  }
  EXPECT_TRUE(r.core_->DNSAddrs().empty());
  EXPECT_TRUE(r.core_->HoldAddrs().empty());
  state::Settings s = r.load();
  EXPECT_EQ(s.TamperCount, 2);
  EXPECT_EQ(s.LastTamperWhat, winsys::TamperPortHeld);

  // Still held at the next pass: nothing more is counted.
  ASSERT_NO_FATAL_FAILURE(r.run(15s));
  EXPECT_EQ(r.load().TamperCount, 2);
  EXPECT_TRUE(r.core_->DNSAddrs().empty());

  impostor->reset();
  (*https)->Stop();
  ASSERT_NO_FATAL_FAILURE(r.run(15s));
  EXPECT_EQ(r.core_->DNSAddrs(), std::vector<std::string>{dnsAddr});
  EXPECT_EQ(r.core_->HoldAddrs(), std::vector<std::string>{httpsAddr});
  EXPECT_EQ(r.logCount(" is free again and served\n"), 2) << r.log();
  EXPECT_EQ(r.load().TamperCount, 2);
  // The filter answers there now: its own canary address.
  const std::string name = "abc.hushgate-canary.invalid";
  const auto query = dnswire::Query(7, name, dnswire::TypeA);
  ASSERT_TRUE(query);
  const auto answer = e2e::ExchangeUDP(std::stoi(dnsAddr.substr(dnsAddr.rfind(':') + 1)), *query);
  ASSERT_TRUE(answer);
  const auto records = dnswire::ParseAnswers(*answer);
  ASSERT_TRUE(records && records->size() == 1u);
  const auto want = dnsfilter::CanaryV4(name);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), (*records)[0].Addr.begin()));
}

TEST(Loops, AnInstallUnfinishedForMoreThanFiveMinutesIsRemoved) {
  struct Case {
    const char* name;
    // How long the install had been pending when the core starts. With 4 minutes, the pass at 60 s
    // sees exactly 5 and leaves it, and the one at 75 s sees 5:15 and removes it.
    base::Duration pendingFor;
    int removedAt;
  } cases[] = {
      {"6 minutes ago", 6min, 0},
      // 60 s after the start is exactly 5 minutes: the pass after it removes.
      {"4 minutes ago", 4min, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.save([&](state::Settings& s) {
      s.Installed = true;
      s.InstallPendingSince = r.wall0_.Add(-c.pendingFor);
    });
    if (c.removedAt > 0) {
      ASSERT_NO_FATAL_FAILURE(r.start());
      // Runs to 60 s, the pass that sees exactly five minutes.
      ASSERT_NO_FATAL_FAILURE(r.run(std::chrono::seconds(c.removedAt - 15)));
      EXPECT_EQ(r.times("teardown"), std::vector<int>{});
      EXPECT_FALSE(r.core_->restarting());
      ASSERT_NO_FATAL_FAILURE(r.run(15s, allLoops - 1));  // the repair loop ends
    } else {
      // The very first pass removes the install, so the repair loop never gets to sleep and only
      // the other loops can be waited for.
      ASSERT_NO_FATAL_FAILURE(r.start(allLoops - 1));
    }
    ASSERT_TRUE(r.removed());
    EXPECT_EQ(r.times("teardown"), std::vector<int>{c.removedAt});
    // A removal also makes restarting() true. The exit code of 0 is what sets it apart from a
    // restart.
    EXPECT_TRUE(r.core_->restarting());
    EXPECT_EQ(r.core_->ExitCode(), 0u);
    EXPECT_EQ(r.logCount("install did not finish within 5m0s: removing the half-done install\n"),
              1);
    // No pass after the removal; the other loops sleep on until the stop.
    ASSERT_NO_FATAL_FAILURE(r.run(60s, allLoops - 1));
    EXPECT_EQ(r.times("teardown").size(), 1u);
    for (const char* what : {"enforce full", "enforce light"}) {
      const std::vector<int> when = r.times(what);
      // The pass that removes does not enforce as well: in the second case the last full pass is
      // at 60 s and the last light one at 45 s. In the first case there are none.
      EXPECT_TRUE(when.empty() || when.back() < c.removedAt) << what;
    }
  }
}

TEST(Loops, AClockChangeIsCountedOncePerStretchOfBeingOff) {
  rig r;
  // Set before the start, so the first pass synchronises and the 10 s retries seen in other tests
  // do not happen.
  r.sourcesUp_ = true;
  r.save([&](state::Settings& s) { s.Installed = true; });
  ASSERT_NO_FATAL_FAILURE(r.start());
  ASSERT_NO_FATAL_FAILURE(r.run(30s));
  EXPECT_EQ(r.times("time source"), std::vector<int>{0}) << "synchronised, nothing due";
  EXPECT_TRUE(r.core_->timeKnown());
  state::Settings s = r.load();
  // The time learned from the sources is also written to the settings, from which a later start
  // can seed its trusted clock.
  EXPECT_EQ(s.TrustedAt, r.internetAt0_);
  EXPECT_EQ(s.ClockChanges, 0);

  const std::string offLine =
      "clock: the PC clock is 2h0m0s away from the internet time; the lock uses the internet "
      "time\n";
  struct Step {
    const char* name;
    base::Duration setBy;  // the PC clock is set by this much, then 10 s pass
    std::int64_t changes;
    int offLines;
  } steps[] = {
      {"2 hours ahead", 2h, 1, 1},
      {"set back to the right time", -2h, 1, 1},
      {"2 hours ahead again", 2h, 2, 2},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // Taken before the clock is set, to show that one change brings exactly one further
    // synchronisation within the 10 s.
    const int syncs = static_cast<int>(r.times("time source").size());
    // Moves the wall clock only. Elapsed time and the internet time derived from it run on
    // unchanged.
    r.clock_.SetWall(r.clock_.Now().Add(st.setBy));
    ASSERT_NO_FATAL_FAILURE(r.run(10s));
    EXPECT_EQ(r.times("time source").size(), static_cast<std::size_t>(syncs + 1));
    s = r.load();
    EXPECT_EQ(s.ClockChanges, st.changes);
    EXPECT_EQ(r.logCount(offLine), st.offLines);
  }
  const base::Time trusted = r.core_->trustedNow();
  // The change is stamped with the internet time and not with the PC clock, which is 2 hours ahead
  // at this point.
  EXPECT_EQ(s.LastClockChange, trusted);
  // 30 s before the steps and 10 s in each of the three.
  EXPECT_EQ(trusted, r.internetAt0_.Add(60s));

  // Still off at the synchronisation due after 30 minutes: logged again, not counted again.
  ASSERT_NO_FATAL_FAILURE(r.run(31min));
  // One at the start, one for each of the three clock changes and the regular one after 30
  // minutes.
  EXPECT_EQ(r.times("time source").size(), 5u);
  EXPECT_EQ(r.load().ClockChanges, 2);
  EXPECT_EQ(r.logCount(offLine), 3);
}

TEST(Loops, ForgedInternetTimeFarFromTheRunningClockIsRefusedAndCountedOnce) {
  rig r;
  r.sourcesUp_ = true;
  r.save([&](state::Settings& s) {
    s.Installed = true;
    lock::State l;
    l.TermMinutes = 7 * 24 * 60;
    l.TermEndsAt = r.wall0_.Add(7 * 24h);
    s.Lock = l;
  });
  ASSERT_NO_FATAL_FAILURE(r.start());
  ASSERT_NO_FATAL_FAILURE(r.run(10s));
  ASSERT_TRUE(r.core_->timeKnown());

  // Every source answers 30 days and an hour ahead, and the PC clock is moved with them so
  // that the next tick synchronises again.
  r.forgedBy_ = std::chrono::seconds(30 * 24h + 1h).count();
  r.clock_.SetWall(r.clock_.Now().Add(30 * 24h + 1h));
  ASSERT_NO_FATAL_FAILURE(r.run(10s));
  EXPECT_EQ(r.times("time source").size(), 2u);
  const base::Time trusted = r.core_->trustedNow();
  EXPECT_EQ(trusted, r.internetAt0_.Add(20s));
  state::Settings s = r.load();
  ASSERT_TRUE(s.Lock);
  EXPECT_EQ(s.Lock->Phase(trusted).Phase, lock::Phase::Locked);
  EXPECT_EQ(s.TamperCount, 1);
  EXPECT_EQ(s.LastTamperWhat, winsys::TamperTrustedTime);
  EXPECT_EQ(r.logCount("refused, the lock keeps the time it counted\n"), 1);

  // The hosts file is cleaned, with the full matcher, before every synchronisation.
  EXPECT_EQ(r.times("clean hosts"), r.times("time source"));
  // Refused again at the synchronisation due after 30 minutes, without a second count.
  ASSERT_NO_FATAL_FAILURE(r.run(31min));
  EXPECT_EQ(r.times("time source").size(), 3u);
  EXPECT_EQ(r.logCount("refused, the lock keeps the time it counted\n"), 2);
  EXPECT_EQ(r.load().TamperCount, 1);
  EXPECT_EQ(r.core_->trustedNow(), r.internetAt0_.Add(20s + 31min));

  // Sources that agree with the clock again are taken; a later forgery is a new count.
  r.forgedBy_ = 30;
  ASSERT_NO_FATAL_FAILURE(r.run(31min));
  EXPECT_EQ(r.core_->trustedNow(), r.internetAt0_.Add(20s + 62min + 30s));
  r.forgedBy_ = std::chrono::seconds(24h).count();
  ASSERT_NO_FATAL_FAILURE(r.run(31min));
  EXPECT_EQ(r.load().TamperCount, 2);
}

TEST(Loops, AClockJumpRegistersTheWatchdogTaskAgainAtMostEvery15s) {
  rig r;
  ASSERT_NO_FATAL_FAILURE(r.start());
  // Lets the loop take readings with an undisturbed clock first, so that the next change has
  // something to be compared with.
  ASSERT_NO_FATAL_FAILURE(r.run(10s));
  r.clock_.SetWall(r.clock_.Now().Add(2s));  // within 3 s: not a jump
  ASSERT_NO_FATAL_FAILURE(r.run(10s));
  EXPECT_EQ(r.times("watchdog task"), std::vector<int>{});

  // The clock is at 20 s here, and readings come every 2 s.
  r.clock_.SetWall(r.clock_.Now().Add(1h));
  ASSERT_NO_FATAL_FAILURE(r.run(10s));
  EXPECT_EQ(r.times("watchdog task"), std::vector<int>{22});  // the next reading, 2 s later
  EXPECT_EQ(r.logCount("watchdog task: registered again after a clock change\n"), 1);

  // Set back at 30 s: pending at 32, registered at the first reading more than 15 s after 22.
  r.clock_.SetWall(r.clock_.Now().Add(-1h));
  // 22 + 15 is 37, and the first reading after that is at 38 s. The request is held back in
  // between and not lost.
  ASSERT_NO_FATAL_FAILURE(r.run(30s));
  EXPECT_EQ(r.times("watchdog task"), (std::vector<int>{22, 38}));

  // A failure is logged and not retried until the next jump.
  r.refreshFails_ = true;
  // Now at 60 s. A change of 4 s is above the limit of 3 s, and the direction does not matter.
  r.clock_.SetWall(r.clock_.Now().Add(-4s));
  ASSERT_NO_FATAL_FAILURE(r.run(60s));
  // The failed attempt at 62 s is the only new one in a whole minute.
  EXPECT_EQ(r.times("watchdog task"), (std::vector<int>{22, 38, 62}));
  EXPECT_EQ(r.logCount("watchdog task: could not register again after a clock change: boom\n"), 1);
}

TEST(Loops, AnExpiredRemovalWindowIsClosedOnlyOnceTheTimeIsKnown) {
  rig r;
  r.save([&](state::Settings& s) {
    s.Installed = true;
    s.InstalledAt = r.wall0_.Add(-48h);
    // By this seed alone the window would already be over. The lock stays as it is all the same,
    // because a seed does not make the time known.
    s.TrustedAt = r.wall0_.Add(-30min);  // the seed: after the window's end
    lock::State l;
    l.DelayMinutes = 10;
    l.WindowMinutes = 60;
    l.RemovalRequestedAt = r.wall0_.Add(-3h);  // the window ended 1h50m ago
    s.Lock = l;
  });
  ASSERT_NO_FATAL_FAILURE(r.start());
  ASSERT_NO_FATAL_FAILURE(r.run(95s));  // lock passes at 0, 30, 60, 90: time unknown
  EXPECT_FALSE(r.core_->timeKnown());
  // Four lock passes have left the request untouched.
  EXPECT_EQ(r.load().Lock->RemovalRequestedAt, r.wall0_.Add(-3h));
  // One line for each failed synchronisation, at 0, 10, 20 and so on up to 90 s.
  EXPECT_EQ(r.logCount("clock: not enough outside time sources agree\n"), 10);

  r.sourcesUp_ = true;
  ASSERT_NO_FATAL_FAILURE(r.run(24s));  // synchronised at 100 s; next lock pass at 120 s
  EXPECT_TRUE(r.core_->timeKnown());
  // At 119 s the time has been known for 19 s, but the lock loop has not passed since, and
  // synchronising does not close the window by itself.
  EXPECT_EQ(r.load().Lock->RemovalRequestedAt, r.wall0_.Add(-3h));
  ASSERT_NO_FATAL_FAILURE(r.run(1s));
  const state::Settings s = r.load();
  ASSERT_TRUE(s.Lock);
  // Closing the window clears the request, so a new removal has to be requested and wait out its
  // delay again.
  EXPECT_TRUE(s.Lock->RemovalRequestedAt.IsZero());
  EXPECT_EQ(s.Lock->Phase(r.core_->trustedNow()).Phase, lock::Phase::Locked);
}

TEST(Loops, AnExpiredTestLeaseWritesTheNoteAndRemovesProtection) {
  rig r;
  r.save([&](state::Settings& s) {
    s.Installed = true;
    // Between two passes of the lease loop, so the expiry is noticed at 15 s and not at 12.
    s.LeaseEndsAt = r.wall0_.Add(12s);
  });
  ASSERT_NO_FATAL_FAILURE(r.start());
  ASSERT_NO_FATAL_FAILURE(r.run(10s));
  EXPECT_EQ(r.times("lease note"), std::vector<int>{});
  // One sleeper fewer is expected because the lease loop does not go back to sleep after the
  // removal.
  ASSERT_NO_FATAL_FAILURE(r.run(5s, allLoops - 1));  // the lease loop ends at 15 s
  ASSERT_TRUE(r.removed());
  EXPECT_EQ(r.times("lease note"), std::vector<int>{15});
  EXPECT_EQ(r.times("teardown"), std::vector<int>{15});
  // The note carries the time of the pass that noticed the expiry, not the end of the lease, so it
  // is built for 15 s.
  const std::string note = LeaseNote(r.wallAt(15));
  {
    // The removal is complete, but other loops still sleep on the clock, so note_ is read under
    // mu_ like the rest of the hooks' state.
    std::lock_guard l(r.mu_);
    EXPECT_EQ(r.note_, note);
  }
  EXPECT_TRUE(note.ends_with("\r\n"));
  // The log gets the same text without its final "\r\n", hence the two characters cut off, and
  // with a line end of its own.
  EXPECT_EQ(r.logCount("lease: " + note.substr(0, note.size() - 2) + "\n"), 1) << r.log();
  EXPECT_TRUE(r.core_->restarting());
  EXPECT_EQ(r.core_->ExitCode(), 0u);
}

}  // namespace
}  // namespace hushgate::service

namespace hushgate::service {
namespace {

// The PC clock set back a day while an install runs: the guard still counts 5 minutes, on the
// monotonic clock from when it first saw the mark; a mark older than the process counts by the
// PC clock.
TEST(InstallWatch, CountsOnTheMonotonicClockWhateverThePCClockSays) {
  using namespace std::chrono_literals;
  const base::Time mark = base::Time::Unix(1'790'000'000);
  const base::Time dayBack = mark.Add(-24h);
  InstallWatch watch;
  EXPECT_FALSE(watch.Expired(mark, dayBack, 100s));
  EXPECT_FALSE(watch.Expired(mark, dayBack.Add(4min), 100s + 4min));
  EXPECT_TRUE(watch.Expired(mark, dayBack.Add(6min), 100s + 6min));
  // A new mark starts its own count; none: nothing.
  const base::Time again = mark.Add(1h);
  EXPECT_FALSE(watch.Expired(again, dayBack.Add(7min), 100s + 7min));
  EXPECT_FALSE(watch.Expired(base::Time{}, dayBack, 100s + 20min));
  // Found already 6 minutes old by the PC clock (the service started late).
  InstallWatch late;
  EXPECT_TRUE(late.Expired(mark, mark.Add(6min), 0s));
}

}  // namespace
}  // namespace hushgate::service

namespace hushgate::service {
namespace {

// The installer clears its mark right after the guard's first look found it 10 minutes old
// (between that load and the guard's update, as another process may): the install stands, no
// removal is begun. The guard decides again inside its update instead of on the first look.
TEST(FinishRoadPass, AnInstallersClearAfterTheGuardsFirstLookWins) {
  using namespace std::chrono_literals;
  const std::filesystem::path dir = testsupport::FreshDir("hushgate-road");
  std::unique_ptr<os::Files> files = os::NewFiles();
  auto installer = testsupport::NewFileStore(dir, *files);
  const base::Time now = base::Time::Unix(1'790'000'000);
  state::Settings s;
  s.Installed = true;
  s.InstallPendingSince = now.Add(-10min);
  ASSERT_TRUE(installer->Save(s));

  int reads = 0;
  state::StoreOptions opts;
  opts.Disk.WriteSynced = [&](const std::string& p, std::string_view b) {
    return files->WriteSynced(p, b);
  };
  opts.Disk.Replace = [&](const std::string& a, const std::string& b) {
    return files->Replace(a, b);
  };
  opts.Disk.Read = [&](const std::string& p) -> base::Result<std::optional<std::string>> {
    if (++reads == 2) {  // the guard's update loads: the installer's clear lands just before
      EXPECT_TRUE(installer->Update([](state::Settings& u) -> base::Status {
        u.InstallPendingSince = {};
        return {};
      }));
    }
    auto bytes = files->Read(p);
    if (!bytes) {
      return std::unexpected(std::move(bytes.error()));
    }
    return std::optional<std::string>(std::move(*bytes));
  };
  state::Store service((dir / "state.json").string(), std::move(opts));

  InstallWatch watch;
  int teardowns = 0;
  EXPECT_FALSE(FinishRoadPass(service, watch, now, 0s, [&]() -> base::Status {
    ++teardowns;
    return {};
  }));
  EXPECT_GE(reads, 2);
  EXPECT_EQ(teardowns, 0);
  auto back = installer->Load();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Road.empty());
  EXPECT_TRUE(back->InstallPendingSince.IsZero());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hushgate::service
