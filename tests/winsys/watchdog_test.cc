// The watchdog on the simulated Windows: runs one after another, as its task starts them each
// minute, against an installed PC whose service answers or not on cue.
#include "winsys/watchdog.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "os/errors.h"
#include "os/http_client.h"
#include "winsys/internal/adapters.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/watchdog.h"
#include "winsys/protected.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using fixture::kEth;
using fixture::Protected;

constexpr std::string_view kStatusURL = "http://127.0.0.1:47653/api/status";

// What the control API does, as the watchdog's HTTP client sees it.
struct API {
  std::mutex mu;
  bool answering = false;                // guarded by mu
  int status = 200;                      // guarded by mu
  std::vector<os::HttpOptions> clients;  // guarded by mu
  Strings asked;                         // guarded by mu
};

class apiClient final : public os::HttpClient {
 public:
  explicit apiClient(API& api) : api_(api) {}
  base::Result<os::HttpResponse> Do(const os::HttpRequest& req, std::stop_token) const override {
    std::lock_guard lock(api_.mu);
    api_.asked.push_back(req.Method + " " + req.URL);
    if (!api_.answering) {
      return base::Fail(base::WrapAs(base::Error(os::ErrHttpConnect), "connection refused"));
    }
    return os::HttpResponse{api_.status, {}, "{}"};
  }

 private:
  API& api_;
};

// An installed PC after the service's first full pass, and the watchdog's runs on it.
class Watchdog : public ::testing::Test {
 protected:
  Watchdog() : sys(in.sys()) {
    sys.NewHttp = [this](os::HttpOptions o) -> std::unique_ptr<os::HttpClient> {
      std::lock_guard lock(api.mu);
      api.clients.push_back(o);
      return std::make_unique<apiClient>(api);
    };
    EXPECT_TRUE(in.enforce(true));
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      log += line;
    });
  }
  ~Watchdog() override { base::SetLogSink({}); }

  void answering(bool on) {
    std::lock_guard lock(api.mu);
    api.answering = on;
  }
  // One run; its error text, or "" for success.
  std::string run() {
    const base::Status st = RunWatchdog(sys, options());
    in.pc.Advance(std::chrono::minutes(1));
    return st ? "" : st.error().Text();
  }
  WatchdogOptions options() {
    return {.StatusURL = std::string(kStatusURL),
            .Sleep = [this](base::Duration d) { sleeps.push_back(d); },
            .CheckHealth =
                [this](const state::Settings& s) {
                  ++probes;
                  EXPECT_TRUE(s.Installed);
                  return probe;
                },
            .RollbackIfNeeded = {}};
  }
  std::string file(std::string_view name) { return JoinPath(in.p.DataDir, {name}); }
  std::optional<std::string> content(std::string_view name) {
    if (!fs::exists(file(name))) {
      return std::nullopt;
    }
    return in.pc.ReadFile(file(name));
  }
  struct FakeServiceState {
    os::ServiceState State;
    std::uint32_t Pid;
  };
  std::optional<FakeServiceState> service() {
    auto s = in.pc.Service(ServiceName);
    if (!s) {
      return std::nullopt;
    }
    return FakeServiceState{s->State, s->ProcessId};
  }
  // Readable and writable by the owner alone.
  bool ownerOnly(std::string_view name) {
    const fs::perms perms = fs::status(file(name)).permissions() & fs::perms::all;
    return perms == (fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string logged() {
    std::lock_guard lock(logMu);
    return log;
  }

  Protected in;
  os::System sys;
  API api;
  std::vector<base::Duration> sleeps;
  failsafe::Probe probe{.Filter = true, .Secondary = true, .Network = true};
  int probes = 0;
  std::mutex logMu;
  std::string log;
};

TEST_F(Watchdog, AsksTheStatusRouteFiveTimesTwoSecondsEachOneSecondApart) {
  struct Case {
    const char* name;
    bool answering;
    int status;
    bool answers;
    std::size_t tries;
  };
  const Case cases[] = {
      {"silent", false, 0, false, 5},
      {"answering", true, 200, true, 1},
      {"any HTTP answer counts", true, 503, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(api.mu);
      api.answering = c.answering;
      api.status = c.status;
      api.clients.clear();
      api.asked.clear();
    }
    sleeps.clear();
    EXPECT_EQ(ServiceAnswers(sys, kStatusURL, options().Sleep), c.answers);
    std::lock_guard lock(api.mu);
    EXPECT_EQ(api.asked, Strings(c.tries, "GET " + std::string(kStatusURL)));
    EXPECT_EQ(sleeps, std::vector<base::Duration>(c.tries - 1, std::chrono::seconds(1)));
    ASSERT_EQ(api.clients.size(), 1u);
    EXPECT_EQ(api.clients[0].Timeout, std::chrono::seconds(2));
    EXPECT_EQ(api.clients[0].Redirect, os::Redirects::Keep);
  }
}

TEST_F(Watchdog, AFrozenServiceIsEndedOnTheSecondSilentRunInARowAndStartedByTheNext) {
  const auto first = service();
  ASSERT_TRUE(first && first->State == os::ServiceState::Running);

  // One silent run counts; an answer in between starts the count again.
  EXPECT_EQ(run(), "");
  EXPECT_EQ(content(FrozenCountFile), "1");
  EXPECT_TRUE(ownerOnly(FrozenCountFile));
  answering(true);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(content(FrozenCountFile), std::nullopt);
  answering(false);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(content(FrozenCountFile), "1");
  EXPECT_TRUE(in.pc.EndedProcesses().empty());
  EXPECT_EQ(service()->Pid, first->Pid);
  EXPECT_EQ(logged().find(LogFrozen), std::string::npos);

  // The second silent run in a row ends the process with exit code 1.
  EXPECT_EQ(run(), "");
  ASSERT_EQ(in.pc.EndedProcesses().size(), 1u);
  EXPECT_EQ(in.pc.EndedProcesses()[0].Pid, first->Pid);
  EXPECT_EQ(in.pc.EndedProcesses()[0].ExitCode, 1u);
  EXPECT_EQ(service()->State, os::ServiceState::Stopped);
  EXPECT_EQ(content(FrozenCountFile), std::nullopt);
  EXPECT_NE(logged().find(std::string(LogFrozen) + "\n"), std::string::npos) << logged();

  // The next run starts the stopped service; a new process, counted afresh.
  EXPECT_EQ(run(), "");
  const auto again = service();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, os::ServiceState::Running);
  EXPECT_NE(again->Pid, first->Pid);
  EXPECT_EQ(content(FrozenCountFile), "1");
  EXPECT_EQ(in.pc.EndedProcesses().size(), 1u);
  answering(true);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(content(FrozenCountFile), std::nullopt);
  EXPECT_EQ(in.pc.EndedProcesses().size(), 1u);
}

TEST_F(Watchdog, AStoppedServiceIsStartedAndItsConfigurationPutBack) {
  ASSERT_TRUE(in.pc.EditService(ServiceName, [](fakewin::FakeService& s) {
    s.State = os::ServiceState::Stopped;
    s.ProcessId = 0;
    s.Config.Start = os::StartType::Disabled;
  }));
  answering(true);
  EXPECT_EQ(run(), "");
  const auto s = in.pc.Service(ServiceName);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, os::ServiceState::Running);
  EXPECT_EQ(s->Config.Start, os::StartType::Auto);
  EXPECT_TRUE(in.pc.EndedProcesses().empty());
}

TEST_F(Watchdog, AStartThatFailsIsTheRunsErrorAndTheRestStillRuns) {
  ASSERT_TRUE(in.pc.EditService(ServiceName, [](fakewin::FakeService& s) {
    s.State = os::ServiceState::Stopped;
    s.ProcessId = 0;
  }));
  in.pc.FailServiceCalls("start", 5);
  probe = {.Filter = false, .Secondary = false, .Network = true};
  EXPECT_NE(run().find("start service HushgateSvc: Access is denied"), std::string::npos);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(content(WatchdogTrackerFile), R"({"paused":false,"bad":1,"good":0})");
}

TEST_F(Watchdog, ADeletedProgramFileIsPutBackAndTheNextFullPassCountsNothing) {
  answering(true);
  ASSERT_TRUE(fs::remove(in.p.Exe));
  EXPECT_EQ(run(), "");
  EXPECT_EQ(in.pc.ReadFile(in.p.Exe), "MZ the service program");
  EXPECT_NE(logged().find(std::string(LogRestored) + "\n"), std::string::npos) << logged();

  ASSERT_TRUE(in.enforce(true));
  const state::Settings s = in.settings();
  EXPECT_EQ(s.TamperCount, 0);
  EXPECT_EQ(s.LastTamperWhat, "");

  // Nothing to put back: nothing logged again.
  const std::size_t lines = logged().size();
  EXPECT_EQ(run(), "");
  EXPECT_EQ(logged().find(LogRestored, lines), std::string::npos);
}

TEST_F(Watchdog, TheRollbackStepRunsAfterTheInstalledCheckAndBeforeTheRestore) {
  answering(true);
  ASSERT_TRUE(fs::remove(in.p.Exe));
  WatchdogOptions o = options();
  std::vector<bool> programThere;
  o.RollbackIfNeeded = [&](os::System&, const Paths& p) {
    programThere.push_back(fs::exists(p.Exe));
  };
  EXPECT_TRUE(RunWatchdog(sys, o));
  EXPECT_EQ(programThere, std::vector<bool>{false});
  EXPECT_TRUE(fs::exists(in.p.Exe));

  fs::remove(in.p.StatePath);
  EXPECT_TRUE(RunWatchdog(sys, o));
  EXPECT_EQ(programThere.size(), 1u);  // nothing installed: not asked
}

TEST_F(Watchdog, ThreeRunsWithTheServiceGoneAndOnlyTheNetworkAnsweringPauseProtection) {
  in.pc.ForgetService(ServiceName);
  probe = {.Filter = false, .Secondary = false, .Network = true};
  ASSERT_EQ(in.pc.StaticDNS(kEth, false), (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3"}));

  EXPECT_EQ(run(), "");
  EXPECT_EQ(content(WatchdogTrackerFile), R"({"paused":false,"bad":1,"good":0})");
  EXPECT_TRUE(ownerOnly(WatchdogTrackerFile));
  EXPECT_EQ(run(), "");
  EXPECT_EQ(content(WatchdogTrackerFile), R"({"paused":false,"bad":2,"good":0})");
  EXPECT_FALSE(content(WatchdogPauseFile));
  EXPECT_EQ(in.pc.StaticDNS(kEth, false), (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3"}));

  const int flushes = in.pc.Flushes();
  const base::Time pausedAt = in.pc.Now();
  EXPECT_EQ(run(), "");
  // The adapter has its DHCP servers back, the two DNS rules are gone, the cache flushed.
  EXPECT_EQ(in.pc.StaticDNS(kEth, false), Strings{});
  for (const fakewin::FirewallRule& r : in.pc.FirewallRules()) {
    EXPECT_NE(r.Name, dnsRuleUDP);
    EXPECT_NE(r.Name, dnsRuleTCP);
  }
  EXPECT_GT(in.pc.Flushes(), flushes);
  EXPECT_EQ(content(WatchdogPauseFile),
            R"({"pausedAt":")" + base::FormatRFC3339(pausedAt) + R"("})");
  EXPECT_TRUE(ownerOnly(WatchdogPauseFile));
  EXPECT_FALSE(content(WatchdogTrackerFile));
  EXPECT_EQ(probes, 3);

  // While the note is there, nothing more is probed, written or changed.
  in.pc.SetStaticDNS(kEth, false, {"127.0.0.1"});
  const auto note = content(WatchdogPauseFile);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(), "");
  }
  EXPECT_EQ(probes, 3);
  EXPECT_EQ(content(WatchdogPauseFile), note);
  EXPECT_FALSE(content(WatchdogTrackerFile));
  EXPECT_EQ(in.pc.StaticDNS(kEth, false), Strings{"127.0.0.1"});

  // The service's next start takes the pause over, once.
  EXPECT_TRUE(TakeWatchdogPause(in.sys(), in.p));
  EXPECT_FALSE(content(WatchdogPauseFile));
  EXPECT_FALSE(TakeWatchdogPause(in.sys(), in.p));
}

TEST_F(Watchdog, APauseThatFailsLeavesNoNoteSoTheNextRunPausesAgain) {
  in.pc.ForgetService(ServiceName);
  probe = {.Filter = false, .Secondary = false, .Network = true};
  in.pc.FailDNSFor("Ethernet");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(run(), "");
  EXPECT_NE(run().find("restore dns"), std::string::npos);
  EXPECT_FALSE(content(WatchdogPauseFile));
  EXPECT_EQ(content(WatchdogTrackerFile), R"({"paused":false,"bad":2,"good":0})");
  // One more bad probe is enough to try again.
  EXPECT_NE(run().find("restore dns"), std::string::npos);
  EXPECT_EQ(probes, 4);
}

TEST_F(Watchdog, NoPauseWhileTheServiceAnswersTheNetworkIsDownOrProtectionIsPaused) {
  struct Case {
    const char* name;
    bool answering;
    failsafe::Probe probe;
    bool paused;
  };
  const Case cases[] = {
      {"the service answers", true, {false, false, true}, false},
      {"the network is down too", false, {false, false, false}, false},
      {"the built-in resolvers answer", false, {false, true, true}, false},
      {"protection paused by the service", false, {false, false, true}, true},
  };
  in.pc.ForgetService(ServiceName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file(WatchdogTrackerFile));
    answering(c.answering);
    probe = c.probe;
    ASSERT_TRUE(in.store->Get().Update([&](state::Settings& s) {
      s.PausedSince = c.paused ? in.pc.Now() : base::Time{};
      return base::Status{};
    }));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(run(), "");
    }
    EXPECT_FALSE(content(WatchdogPauseFile));
    EXPECT_EQ(in.pc.StaticDNS(kEth, false), (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3"}));
  }
}

TEST_F(Watchdog, WithoutAnInstalledSettingsFileTheRunDoesNothingAndSucceeds) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // nothing: no file
  };
  const Case cases[] = {
      {"no settings file", std::nullopt},
      {"written without indentation", R"({"installed":true,"installedAt":"2026-12-14T09:30:00Z"})"},
      {"not installed", "{\n  \"installed\": false\n}"},
      {"a folder in its place", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in.p.StatePath);
    if (c.settings) {
      in.pc.WriteFile(in.p.StatePath, *c.settings);
    } else if (std::string_view(c.name) == "a folder in its place") {
      fs::create_directories(in.p.StatePath);
    }
    ASSERT_TRUE(in.pc.EditService(ServiceName, [](fakewin::FakeService& s) {
      s.State = os::ServiceState::Stopped;
      s.ProcessId = 0;
    }));
    ASSERT_TRUE(fs::remove(in.p.Exe));
    in.pc.ClearCommands();
    EXPECT_EQ(run(), "");
    EXPECT_EQ(service()->State, os::ServiceState::Stopped);
    EXPECT_FALSE(fs::exists(in.p.Exe));
    std::lock_guard lock(api.mu);
    EXPECT_TRUE(api.asked.empty());
    EXPECT_TRUE(in.pc.Commands().empty());
    EXPECT_FALSE(content(FrozenCountFile));
    EXPECT_FALSE(content(WatchdogTrackerFile));
    in.pc.WriteFile(in.p.Exe, "MZ the service program");
  }
}

TEST_F(Watchdog, OnlyTheInstalledMarkWithinTheLargestSettingsSizeCounts) {
  answering(true);
  // The mark past the largest size a settings file has is not looked for.
  in.pc.WriteFile(in.p.StatePath,
                  std::string(state::MaxFileSize, ' ') + std::string(InstalledMark));
  ASSERT_TRUE(fs::remove(in.p.Exe));
  EXPECT_EQ(run(), "");
  std::lock_guard lock(api.mu);
  EXPECT_TRUE(api.asked.empty());
}

TEST_F(Watchdog, ASettingsFileLargerThanAnyIsNotLoadedButTheServiceIsStillKeptRunning) {
  in.pc.WriteFile(in.p.StatePath,
                  in.pc.ReadFile(in.p.StatePath) + std::string(state::MaxFileSize, ' '));
  ASSERT_TRUE(in.pc.EditService(ServiceName, [](fakewin::FakeService& s) {
    s.State = os::ServiceState::Stopped;
    s.ProcessId = 0;
  }));
  ASSERT_TRUE(fs::remove(in.p.GuardExe));  // nothing to restore from: the start can work
  probe = {.Filter = false, .Secondary = false, .Network = true};
  const std::string program = in.pc.ReadFile(in.p.Exe);
  in.pc.WriteFile(in.p.Exe, program);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(service()->State, os::ServiceState::Running);
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(content(WatchdogTrackerFile));
  EXPECT_GT(in.pc.ReadFile(in.p.StatePath).size(), state::MaxFileSize);
}

TEST_F(Watchdog, ItsOwnFilesWithForeignContentAreAFreshStart) {
  const std::string huge(8 << 20, '1');
  struct Case {
    const char* name;
    std::string frozen;   // "frozen.count"
    std::string tracker;  // "watchdog.json"
  };
  const Case cases[] = {
      {"huge", huge, "{\"bad\":2" + std::string(8 << 20, ' ') + "}"},
      {"binary", std::string("\0\xff\x01\x80", 4), std::string("\0{\xfe", 3)},
      {"negative and a sign", "-1", R"({"bad":-2})"},
      {"too large", "99999999999999999999", R"({"bad":99999999999})"},
      {"a number and more", "1x", R"({"bad":2,"paused":"no"})"},
      {"paused", "+1", R"({"paused":true,"bad":0,"good":2})"},
      {"a threshold of its own", " 1e3 ", R"({"needed":1000000,"bad":2})"},
      {"nested deep", std::string(30, '1'), std::string(4000, '[') + std::string(4000, ']')},
  };
  probe = {.Filter = false, .Secondary = false, .Network = true};
  in.pc.ForgetService(ServiceName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in.pc.WriteFile(file(FrozenCountFile), c.frozen);
    in.pc.WriteFile(file(WatchdogTrackerFile), c.tracker);
    EXPECT_EQ(run(), "");
    EXPECT_EQ(content(WatchdogTrackerFile), R"({"paused":false,"bad":1,"good":0})");
    EXPECT_FALSE(content(FrozenCountFile));  // the service is gone: count 0
    EXPECT_FALSE(content(WatchdogPauseFile));
  }
}

TEST_F(Watchdog, AForeignFrozenCountNeverEndsTheServiceOnItsFirstSilentRun) {
  for (const std::string& count : {std::string(1 << 20, '1'), std::string("\x01\x31", 2),
                                   std::string("-1"), std::string("1 1")}) {
    SCOPED_TRACE(count.substr(0, 8));
    in.pc.WriteFile(file(FrozenCountFile), count);
    EXPECT_EQ(run(), "");
    EXPECT_TRUE(in.pc.EndedProcesses().empty());
    EXPECT_EQ(content(FrozenCountFile), "1");
  }
  // A count the watchdog wrote, with the white space an editor adds.
  in.pc.WriteFile(file(FrozenCountFile), " 1\r\n");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(in.pc.EndedProcesses().size(), 1u);
}

TEST(FrozenDecision, EndsOnlyOnTheSecondRunningSilentRunInARow) {
  struct Case {
    const char* name;
    std::int64_t count;
    bool running, answers;
    frozenVerdict want;
  };
  constexpr Case cases[] = {
      {"first silent run", 0, true, false, {1, false}},
      {"second silent run", 1, true, false, {0, true}},
      {"a count past the threshold", 7, true, false, {0, true}},
      {"answers", 1, true, true, {0, false}},
      {"not running", 1, false, false, {0, false}},
      {"not running but answers", 0, false, true, {0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const frozenVerdict v = frozenDecision(c.count, c.running, c.answers);
    EXPECT_EQ(v.Count, c.want.Count);
    EXPECT_EQ(v.Kill, c.want.Kill);
  }
}

TEST(ParseFrozenCount, ReadsADecimalWithWhiteSpaceAndNothingElse) {
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  constexpr Case cases[] = {
      {"1", 1},
      {" 1\r\n", 1},
      {"0", 0},
      {"", 0},
      {"  ", 0},
      {"-1", 0},
      {"+1", 0},
      {"1x", 0},
      {"0x1", 0},
      {"1 1", 0},
      {"1000000", 1000000},
      {"1000001", 0},
      {"99999999999999999999", 0},
      {"                                1", 0},  // longer than the bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseFrozenCount(c.text), c.want);
  }
}

TEST(ServicePID, IsTheRunningServicesProcessAndZeroOtherwise) {
  Protected in;
  const auto running = servicePID(in.sys());
  EXPECT_TRUE(running.Running);
  EXPECT_EQ(running.PID, in.pc.Service(ServiceName)->ProcessId);
  EXPECT_NE(running.PID, 0u);

  ASSERT_TRUE(in.pc.EditService(
      ServiceName, [](fakewin::FakeService& s) { s.State = os::ServiceState::StartPending; }));
  EXPECT_FALSE(servicePID(in.sys()).Running);
  EXPECT_EQ(servicePID(in.sys()).PID, 0u);
  in.pc.ForgetService(ServiceName);
  EXPECT_FALSE(servicePID(in.sys()).Running);
}

TEST(WatchdogFiles, LieInTheDataFolder) {
  fakewin::PC pc;
  const Paths p = DefaultPaths(pc.System().Proc);
  EXPECT_EQ(watchdogFiles(p),
            (std::array<std::string, 2>{JoinPath(p.DataDir, {"watchdog.json"}),
                                        JoinPath(p.DataDir, {"watchdog-pause.json"})}));
}

}  // namespace
}  // namespace hushgate::winsys
