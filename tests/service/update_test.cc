// The program update end to end through the real code on the simulated Windows: the update
// loop's passes on an injected clock, releases signed per run on a local HTTPS update site,
// downloads into the staging folder, the staged program really run (a second build of
// HushgateService made with another version), the swap with backups, the record, the restart
// with exit code 1, the confirmation, and the watchdog's rollback.
#include "service/update.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.h"
#include "fakewin/pc.h"
#include "os/runner.h"
#include "selfupdate/selfupdate.h"
#include "service/core.h"
#include "support/diskfile/diskfile.h"
#include "updatesite/update_site.h"
#include "winsys/entries.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/store.h"
#include "winsys/update.h"

namespace hushgate::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;

// The site publishes the programs under these names, and the staged file and the backup of the
// service are looked up by the same name.
const std::string kService(release::ServiceProgram);
const std::string kWindow(release::WindowProgram);

// One installed PC with the service running from the program folder, an update site, and the
// service's update loop as one service run sees it.
class UpdateFlow : public ::testing::Test {
 protected:
  // The order matters: the files must exist before their hash is taken, the hash goes into the
  // settings, and only then is the service created from the installed file and started.
  void SetUp() override {
    ASSERT_TRUE(site.Ok());
    // The sink and `logged()` share `log` under `mu`, so a line written on another thread cannot
    // tear a read.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      log += line;
    });
    pc.SetElevated(true);
    pc.RunAsLocalSystem(true);
    pc.SetNetwork([this](os::HttpOptions o) { return site.Client(std::move(o)); });
    // The staged program runs as itself: the simulated machine starts the real file.
    pc.SetTool("hushgateservice", [this](std::span<const std::string> args) {
      const std::string staged = winsys::JoinPath(winsys::UpdateFolders(p).Staging, {kService});
      ::chmod(staged.c_str(), 0700);  // Windows has no execute bit to set
      ++stagedRuns;
      // A real process is started here, with the limit the product uses for a staged program. When
      // it cannot be run at all, the test turns the error into exit code 1 with the error's text
      // as output, so the updater sees an ordinary failed run.
      auto exit = os::NewRunner()->Run(staged, args, selfupdate::StagedTestLimit);
      return exit ? *exit : os::Exit{1, exit.error().Text()};
    });
    pc.WriteFile(p.Exe, "MZ the installed service 0.1.2");
    pc.WriteFile(p.UIExe, "MZ the installed window 0.1.2");
    // The stored hash matches the file on disk from the start. The tests compare with it later: a
    // refused update leaves it alone, a rollback brings it back.
    oldHash = winsys::sha256File(pc.System().FS, p.Exe);
    ASSERT_TRUE(store().Update([this](state::Settings& s) -> base::Status {
      s.Installed = true;
      s.InstalledAt = base::Time::Unix(1'780'000'000, 250'000'000);
      s.ExeHash = oldHash;
      // A release must carry a higher number than this to be taken: 5 is downloaded, 4 is not.
      s.ReleaseSeq = 4;
      return {};
    }));
    ASSERT_TRUE(winsys::createService(pc.System(), p.Exe));
    ASSERT_TRUE(winsys::EnsureServiceRunning(pc.System()).Status);
    pc.SetRunning(p.Exe, true);
    // The bytes of the second build become the published service program. An empty read means the
    // build is not there, and the test ends here instead of failing later for an unclear reason.
    next = ReadAll(HUSHGATE_NEXT_SERVICE);
    ASSERT_FALSE(next.empty());
  }
  // The sink captures `this`, so it must be gone before the fixture is.
  void TearDown() override { base::SetLogSink(nullptr); }

  state::Store& store() { return store_->Get(); }
  // A failed load is recorded as a test failure and gives default settings, so checks that fail
  // after it may only be its consequence.
  state::Settings settings() {
    auto s = store().Load();
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : state::Settings{};
  }
  std::string logged() {
    std::lock_guard lock(mu);
    return log;
  }
  // The update loop of one service run of `version`, started now.
  std::unique_ptr<Updater> serviceRun(std::string version) {
    // Each call stands for a fresh service process: a new Core that has not been asked to restart,
    // and an Updater that knows only its version and the store. The callbacks read the `core`
    // member when they are called, so an Updater from an earlier run would reach the newest Core.
    // Sleep returns false because these tests call Pass themselves, and the fixed 7 min of jitter
    // makes the returned waits exact.
    UpdaterOptions o{
        .Actions =
            UpdateActionsFor(pc.System(), p, store(), [this](base::Duration) { ++renamePauses; }),
        .Version = std::move(version),
        .Clock = LoopClock{.Now = [this] { return pc.Now(); },
                           .Monotonic = [this] { return mono; },
                           .Sleep = [](const base::Context&, base::Duration) { return false; }},
        .Jitter = [] { return 7min; },
        .Restart = [this] { core->restartForUpdate(); },
        .Stopping = [this] { return core->restarting(); }};
    // The real check of the protection is replaced by a list the test fills; while it is empty,
    // nothing stands in the way of a confirmation.
    o.Actions.Missing = [this] { return missing; };
    core = std::make_unique<Core>(store(), CoreOptions{});
    return std::make_unique<Updater>(store(), std::move(o));
  }
  // The updater reads the PC clock from `pc` and the monotonic clock from `mono`, so time that
  // really passes must move both by the same amount. A clock set by the user moves `pc` alone.
  void advance(base::Duration d) {
    pc.Advance(d);
    mono += d;
  }
  std::vector<updatesite::Program> release(std::string service) {
    return {{kService, std::move(service)}, {kWindow, "MZ the window 0.1.3"}};
  }
  std::string staging() { return winsys::UpdateFolders(p).Staging; }
  // Counts requests for the service program at the site, so an unchanged number proves that a pass
  // stopped before downloading.
  int downloads() { return site.Hits("/files/" + kService); }
  bool exists(const std::string& path) { return fs::exists(path); }

  // Members are initialized in this order: `p` needs `pc`, and `store_` needs both, so they cannot
  // be moved above what they use.
  updatesite::Site site;
  fakewin::PC pc;
  const winsys::Paths p = winsys::DefaultPaths(pc.System().Proc);
  std::unique_ptr<winsys::SettingsStore> store_ = winsys::NewStore(p, pc.System());
  std::unique_ptr<Core> core;
  std::string oldHash, next;
  std::vector<std::string> missing;
  base::Duration mono{};
  int stagedRuns = 0;
  int renamePauses = 0;  // counted, never slept
  std::mutex mu;
  std::string log;  // guarded by mu
};

TEST_F(UpdateFlow, AGoodReleaseIsTakenRestartsTheServiceAndIsConfirmedAfterThreeMinutes) {
  site.PublishRelease(5, "0.1.3", release(next));
  auto run = serviceRun("0.1.2");
  // The pass returns the normal wait even though it has applied an update; the restart is asked
  // for through the callback, not through the returned value.
  EXPECT_EQ(run->Pass({}), selfupdate::CheckEvery + 7min);
  ASSERT_EQ(stagedRuns, 1) << logged();

  // Swapped with backups and recorded; the service ends with exit code 1.
  EXPECT_TRUE(ReadAll(p.Exe) == next) << logged();
  EXPECT_EQ(ReadAll(p.UIExe), "MZ the window 0.1.3");
  EXPECT_EQ(ReadAll(winsys::JoinPath(winsys::UpdateFolders(p).Previous, {kService})),
            "MZ the installed service 0.1.2");
  // The running program was renamed, not ended: the old process goes on under the .old name while
  // the new file holds the original path.
  EXPECT_TRUE(pc.Running(p.Exe + ".old"));
  state::Settings s = settings();
  ASSERT_TRUE(s.Update);
  EXPECT_EQ(s.Update->Version, "0.1.3");
  // The record keeps the hash of the program that was replaced, while ExeHash already names the
  // new one. A rollback needs the first to restore the second.
  EXPECT_EQ(s.Update->OldHash, oldHash);
  EXPECT_EQ(s.ExeHash, updatesite::SHA256(next));
  EXPECT_EQ(s.ReleaseSeq, 5);
  EXPECT_TRUE(core->restarting());
  EXPECT_EQ(core->ExitCode(), 1u);
  core->restartForUpdate();  // once per run: the code stays
  EXPECT_EQ(core->ExitCode(), 1u);
  EXPECT_NE(logged().find("update: version 0.1.3 (fix release) is meant for this PC; downloading"),
            std::string::npos);
  EXPECT_NE(logged().find("update: version 0.1.3 is in place; restarting the service"),
            std::string::npos);

  // The service manager starts the new program.
  pc.SetRunning(p.Exe + ".old", false);
  // Together with the line above, this plays the restart: the old process has ended and the new
  // file runs from the installed path.
  pc.SetRunning(p.Exe, true);
  run = serviceRun("0.1.3");
  // One second short of three minutes, so the update must still be pending; the next second makes
  // it 180 s and confirms it.
  advance(179s);
  EXPECT_EQ(run->Pass({}), selfupdate::WaitPending);
  EXPECT_TRUE(settings().Update);
  advance(1s);
  // The confirming pass itself still returns the short wait. Only the pass after it goes back to
  // checking for releases.
  EXPECT_EQ(run->Pass({}), selfupdate::WaitPending);
  s = settings();
  EXPECT_FALSE(s.Update);
  EXPECT_EQ(s.LastUpdateVersion, "0.1.3");
  EXPECT_EQ(s.LastUpdateAt, pc.Now());
  // The old program and the backups are kept until the confirmation, since a rollback could need
  // them up to then.
  EXPECT_FALSE(exists(p.Exe + ".old"));
  EXPECT_FALSE(exists(winsys::UpdateFolders(p).Previous));
  EXPECT_NE(logged().find("update: confirmed"), std::string::npos);
  // The next pass finds nothing newer.
  EXPECT_EQ(run->Pass({}), selfupdate::CheckEvery + 7min);
  EXPECT_EQ(downloads(), 1);
}

TEST_F(UpdateFlow, AStagedProgramReportingAnotherVersionIsRefusedBeforeAnyInstalledFileChanges) {
  site.PublishRelease(5, "0.1.4", release(next));  // the program reports 0.1.3
  auto run = serviceRun("0.1.2");
  (void)run->Pass({});
  // The version is learned by running the staged file, and that happens before the swap, so
  // neither a .new file nor a backup folder may exist afterwards.
  EXPECT_EQ(stagedRuns, 1);
  EXPECT_EQ(ReadAll(p.Exe), "MZ the installed service 0.1.2");
  EXPECT_FALSE(exists(p.Exe + ".new"));
  EXPECT_FALSE(exists(winsys::UpdateFolders(p).Previous));
  const state::Settings s = settings();
  EXPECT_FALSE(s.Update);
  EXPECT_EQ(s.ExeHash, oldHash);
  EXPECT_FALSE(core->restarting());
  EXPECT_NE(logged().find("update: not applied: the new program reports \"Hushgate 0.1.3 "),
            std::string::npos)
      << logged();

  // This program itself reports 0.1.2: refused the same way.
  site.PublishRelease(6, "0.1.4", release(ReadAll(HUSHGATE_THIS_SERVICE)));
  (void)run->Pass({});
  // The second release has a higher number and other program bytes, so this line can come only
  // from its own check and not from the first refusal.
  EXPECT_NE(logged().find("the new program reports \"Hushgate 0.1.2 "), std::string::npos);
  EXPECT_EQ(ReadAll(p.Exe), "MZ the installed service 0.1.2");
}

TEST_F(UpdateFlow, OneByteOverTheSizeIsRefusedAndTheStagingFolderIsGone) {
  // The last argument makes the served service program one byte longer than the signed size, as
  // the expected message shows: size + 1 against size.
  site.PublishRelease(5, "0.1.3", release(next), 1);
  auto run = serviceRun("0.1.2");
  (void)run->Pass({});
  EXPECT_NE(logged().find(fmt::format("update: download failed: HushgateService.exe: size {}, "
                                      "expected {}",
                                      next.size() + 1, next.size())),
            std::string::npos)
      << logged();
  EXPECT_FALSE(exists(staging()));
  EXPECT_EQ(stagedRuns, 0);
  EXPECT_EQ(ReadAll(p.Exe), "MZ the installed service 0.1.2");
  // The number stays at 4, so release 5 still counts as new at the next pass.
  EXPECT_EQ(settings().ReleaseSeq, 4);  // a failed download is tried again
}

TEST_F(UpdateFlow, AFailedSwapRestoresTheFirstFileAndTheSameReleaseIsNotDownloadedAgain) {
  site.PublishRelease(5, "0.1.3", release(next));
  pc.HoldOpen(p.UIExe, true);  // the window program is open without delete sharing
  auto run = serviceRun("0.1.2");
  (void)run->Pass({});
  // The pauses lie between attempts, so N attempts make N - 1 pauses. The total also shows that
  // the service program moved at the first try and only the window program was retried.
  EXPECT_EQ(renamePauses, selfupdate::RenameAttempts - 1);
  EXPECT_NE(logged().find("update: not applied: move Hushgate.exe aside: "), std::string::npos)
      << logged();
  EXPECT_EQ(ReadAll(p.Exe), "MZ the installed service 0.1.2");
  // The running program is back under its original path, so the file that had already been moved
  // was put back too.
  EXPECT_TRUE(pc.Running(p.Exe));
  EXPECT_FALSE(exists(p.Exe + ".new"));
  EXPECT_FALSE(exists(p.UIExe + ".new"));
  state::Settings s = settings();
  EXPECT_FALSE(s.Update);
  EXPECT_EQ(s.ExeHash, oldHash);
  // Unlike a failed download, a failed swap records the release number, so 5 is no longer newer
  // than the stored one.
  EXPECT_EQ(s.ReleaseSeq, 5);
  EXPECT_FALSE(core->restarting());

  // With the file free the swap could now succeed, so it is the recorded number, not the lock,
  // that keeps the second pass from downloading.
  pc.HoldOpen(p.UIExe, false);
  (void)run->Pass({});
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(ReadAll(p.Exe), "MZ the installed service 0.1.2");
}

TEST_F(UpdateFlow, AnUpdateNeverConfirmedIsRolledBackAfterEightMinutesAndSkippedForGood) {
  site.PublishRelease(5, "0.1.3", release(next));
  auto run = serviceRun("0.1.2");
  (void)run->Pass({});
  ASSERT_TRUE(settings().Update);
  pc.SetRunning(p.Exe + ".old", false);
  pc.SetRunning(p.Exe, true);
  run = serviceRun("0.1.3");
  // A single missing part blocks the confirmation. Three minutes are over at the ninth pass (9 x
  // 20 s = 180 s), yet the update stays pending through all 24.
  missing = {"firewall rule HushgateDNS-UDP"};
  for (int i = 0; i < 24; ++i) {  // eight minutes of passes 20 s apart
    advance(20s);
    EXPECT_EQ(run->Pass({}), selfupdate::WaitPending);
  }
  EXPECT_TRUE(settings().Update);
  EXPECT_NE(
      logged().find("update: not confirmed yet, still missing: firewall rule HushgateDNS-UDP"),
      std::string::npos);
  // The limit itself is not enough: 24 x 20 s = 480 s leaves the update in place, and one more
  // second, 481 s, rolls it back.
  EXPECT_FALSE(winsys::RollbackIfNeeded(pc.System(), p));  // 480 s: not yet

  advance(1s);
  pc.SetRunning(p.Exe, false);  // the watchdog's stop ends the new program
  EXPECT_TRUE(winsys::RollbackIfNeeded(pc.System(), p));
  const state::Settings s = settings();
  EXPECT_FALSE(s.Update);
  EXPECT_EQ(s.ExeHash, oldHash);
  // The version is remembered besides the release number, because the same program could be
  // published again under a higher number.
  EXPECT_EQ(s.UpdateSkipped, std::vector<std::string>{"0.1.3"});
  EXPECT_EQ(ReadAll(p.Exe), "MZ the installed service 0.1.2");
  EXPECT_EQ(ReadAll(p.UIExe), "MZ the installed window 0.1.2");
  EXPECT_FALSE(exists(p.Exe + ".bad"));
  EXPECT_NE(logged().find("watchdog: update to 0.1.3 was not confirmed in time; putting the old "
                          "program back"),
            std::string::npos);

  // The old program runs again; the same version under a new number is never downloaded.
  run = serviceRun("0.1.2");
  // Number 6 is higher than any seen so far, so only the skipped version can stop this download.
  site.PublishRelease(6, "0.1.3", release(next));
  EXPECT_EQ(run->Pass({}), selfupdate::CheckEvery + 7min);
  EXPECT_EQ(downloads(), 1);
  EXPECT_FALSE(core->restarting());
}

TEST_F(UpdateFlow, APCClockTurnedBackTwoHoursRollsBackAtTheNextWatchdogRun) {
  site.PublishRelease(5, "0.1.3", release(next));
  auto run = serviceRun("0.1.2");
  (void)run->Pass({});
  ASSERT_TRUE(settings().Update);
  pc.SetRunning(p.Exe + ".old", false);
  // An ordinary 30 s must not cause a rollback, which shows that the jump of the clock below is
  // the sole cause.
  advance(30s);
  EXPECT_FALSE(winsys::RollbackIfNeeded(pc.System(), p));
  // The PC clock now stands 1 h 59 min 30 s before the moment of the update. Waiting for eight
  // minutes to pass on it would take over two hours, so a time before the update counts as a
  // reason to roll back at once.
  pc.SetNow(pc.Now().Add(-2h));
  EXPECT_TRUE(winsys::RollbackIfNeeded(pc.System(), p));
  EXPECT_EQ(ReadAll(p.Exe), "MZ the installed service 0.1.2");
  EXPECT_EQ(settings().UpdateSkipped, std::vector<std::string>{"0.1.3"});
}

TEST_F(UpdateFlow, AReplayedOlderReleaseAndASkippedVersionAreNeverDownloaded) {
  ASSERT_TRUE(store().Update([](state::Settings& s) -> base::Status {
    s.UpdateSkipped = {"0.1.5"};
    return {};
  }));
  auto run = serviceRun("0.1.2");
  site.PublishRelease(4, "0.1.3", release(next));  // validly signed, but an old number
  (void)run->Pass({});
  // Number 9 passes the check against the stored 4, so here the skipped version alone has to
  // refuse the release.
  site.PublishRelease(9, "0.1.5", release(next));
  (void)run->Pass({});
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(stagedRuns, 0);
  EXPECT_FALSE(core->restarting());
  // A document signed with a key the program does not know is refused before any decision.
  std::string forged =
      site.Sign(release::KindRelease, site.ReleasePayload(10, "0.1.6", release(next)));
  // Only the key number is changed, after signing; the nine characters replaced are `"keyId":2`.
  // Release 10 with version 0.1.6 would otherwise be new, so the unknown key is what stops it. If
  // the text were not found, replace would throw and the test would fail.
  forged.replace(forged.find("\"keyId\":2"), 9, "\"keyId\":3");
  site.Serve("/updates/release.json", forged);
  (void)run->Pass({});
  EXPECT_NE(logged().find("update: release file refused: unknown signing key"), std::string::npos)
      << logged();
  EXPECT_EQ(downloads(), 0);
}

TEST_F(UpdateFlow, WhilePausedTheConfirmationDoesNotWaitForTheProtectionCheck) {
  site.PublishRelease(5, "0.1.3", release(next));
  auto run = serviceRun("0.1.2");
  (void)run->Pass({});
  pc.SetRunning(p.Exe + ".old", false);
  // The pause is stored before the new run starts, so its first pass already sees a paused PC.
  ASSERT_TRUE(store().Update([this](state::Settings& s) -> base::Status {
    s.PausedSince = pc.Now();
    return {};
  }));
  run = serviceRun("0.1.3");
  missing = {"adapter Wi-Fi"};  // what a paused PC lacks on purpose
  // Exactly the waiting time is enough, even with an entry in `missing` that would hold back the
  // confirmation on a PC that is not paused.
  advance(selfupdate::ConfirmAfter);
  (void)run->Pass({});
  EXPECT_FALSE(settings().Update);
  EXPECT_EQ(settings().LastUpdateVersion, "0.1.3");
}

// The loop's own timing on the injected clock: the first check after 90 s, then 5 min while
// nothing is installed, 20 s while an update waits, otherwise 6 h and the random delay.
TEST_F(UpdateFlow, TheLoopWaitsAsItsStateAsks) {
  std::vector<base::Duration> waits;
  int passes = 0;
  UpdaterOptions o{.Actions = UpdateActionsFor(pc.System(), p, store()),
                   .Version = "0.1.2",
                   .Clock = LoopClock{.Now = [this] { return pc.Now(); },
                                      .Monotonic = [this] { return mono; },
                                      .Sleep =
                                          [&](const base::Context&, base::Duration d) {
                                            waits.push_back(d);
                                            // The first three sleeps let the loop go on and the
                                            // fourth ends it, so Run makes three passes and
                                            // records four waits: 90 s before the first pass, then
                                            // 5 min after each.
                                            return ++passes < 4;
                                          }},
                   .Jitter = [] { return 29min; },
                   .Restart = {},
                   .Stopping = {}};
  // The fetch fails without touching the site, which shows that a failed check gets the same long
  // wait as one that worked.
  o.Actions.FetchRelease = [](std::stop_token, Deadline) -> base::Result<std::string> {
    return base::Fail(base::Error("offline"));
  };
  int lists = 0;
  // Counts the list checks. The total of 1 after the installed pass shows that the three passes
  // without an installation made none.
  o.Actions.CheckList = [&](const state::Settings&, std::stop_token) { ++lists; };
  Updater loop(store(), std::move(o));
  ASSERT_TRUE(store().Update([](state::Settings& s) -> base::Status {
    s.Installed = false;
    return {};
  }));
  loop.Run({});
  EXPECT_EQ(waits, (std::vector<base::Duration>{90s, 5min, 5min, 5min}));

  ASSERT_TRUE(store().Update([](state::Settings& s) -> base::Status {
    s.Installed = true;
    return {};
  }));
  // 29 min is the fixed jitter given above, added to the six hours between checks.
  EXPECT_EQ(loop.Pass({}), 6h + 29min);
  EXPECT_EQ(lists, 1);
  EXPECT_NE(logged().find("update: no release file: offline"), std::string::npos);
  ASSERT_TRUE(store().Update([](state::Settings& s) -> base::Status {
    s.Update = state::PendingUpdate{};
    s.Update->Version = "0.1.3";
    return {};
  }));
  // A pending update shortens the wait and leaves no room for a list check, so `lists` stays at 1.
  EXPECT_EQ(loop.Pass({}), 20s);
  EXPECT_EQ(lists, 1);
}

TEST(InstallID, IsTheInstallTimeInUTCWrittenAsTheRolloutReadsIt) {
  struct Case {
    base::Time at;
    std::string_view want;
  };
  // Fractions lose their trailing zeros (250,000,000 ns is .25, 1 ns keeps nine digits) and whole
  // seconds show none. A time moved to another zone with In(3600) still prints 20:26:40 in UTC, so
  // the zone cannot change the ID.
  const Case cases[] = {
      {base::Time::Unix(1'780'000'000), "|2026-05-28 20:26:40 +0000 UTC"},
      {base::Time::Unix(1'780'000'000, 250'000'000), "|2026-05-28 20:26:40.25 +0000 UTC"},
      {base::Time::Unix(1'780'000'000, 1).In(3600), "|2026-05-28 20:26:40.000000001 +0000 UTC"},
      {base::Time::Unix(0), "|1970-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(InstallID(c.at), c.want);
  }
}

}  // namespace
}  // namespace hushgate::service
