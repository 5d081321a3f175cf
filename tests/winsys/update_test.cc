// Applying, confirming and rolling back a program update on the simulated Windows, with the
// staged program's self-test answered by the simulated machine.
#include "winsys/update.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "winsys/entries.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/store.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

const std::string kService(release::ServiceProgram);
const std::string kWindow(release::WindowProgram);

// Starts each test from an installed PC at release 4, with the old programs in place, the new ones
// in the staging folder and a manifest for release 5. The process runs elevated and as the local
// system account.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : p(DefaultPaths(pc.System().Proc)), dirs(UpdateFolders(p)) {
    pc.SetElevated(true);
    pc.RunAsLocalSystem(true);
    pc.WriteFile(p.Exe, "MZ old service");
    pc.WriteFile(p.UIExe, "MZ old window");
    pc.WriteFile(fs::path(dirs.Staging) / kService, "MZ new service");
    pc.WriteFile(fs::path(dirs.Staging) / kWindow, "MZ new window");
    // Both hashes are taken now, because applying an update moves these files. The tests later
    // compare the record with them.
    oldHash = sha256File(pc.System().FS, p.Exe);
    newHash = sha256File(pc.System().FS, (fs::path(dirs.Staging) / kService).string());
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(store().Update([this](state::Settings& s) -> base::Status {
      s.Installed = true;
      s.InstalledAt = pc.Now();
      s.ExeHash = oldHash;
      s.ReleaseSeq = 4;
      return {};
    }));
    selftestSays("Hushgate 0.1.3 2026-12-01\r\n");
    // One above the recorded ReleaseSeq of 4, so a test can tell from the stored number whether
    // the update got as far as being recorded.
    m.Seq = 5;
    m.Version = "0.1.3";
    for (const std::string& name : {kService, kWindow}) {
      release::File f;
      f.Name = name;
      m.Files.push_back(f);
    }
  }
  state::Store& store() { return store_->Get(); }
  state::Settings settings() {
    // A failed load marks the test as failed but still returns default settings, so the caller's
    // remaining checks run without dereferencing an error.
    auto s = store().Load();
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : state::Settings{};
  }
  // What the staged program prints for "selftest" (the simulated machine runs no program).
  void selftestSays(std::string out, int code = 0) {
    // The output and code are captured by value because the handler outlives this call. It stays
    // in force until the next selftestSays replaces it.
    pc.SetTool("hushgateservice", [out, code](std::span<const std::string> args) {
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.end()),
                std::vector<std::string>{"selftest"});
      return os::Exit{code, out};
    });
  }
  ApplyOptions noWaits() {
    // Pause returns at once, so waits between attempts cost the tests no real time.
    return {.Check = {}, .Pause = [this](base::Duration) { ++pauses; }};
  }
  std::string read(const std::string& path) { return pc.ReadFile(path); }

  // The order of these members matters: p is computed from pc, dirs from p, and store_ from both.
  // Destruction runs in reverse, so the store goes before the machine it was built on.
  fakewin::PC pc;
  Paths p;
  selfupdate::Folders dirs;
  std::unique_ptr<SettingsStore> store_ = NewStore(p, pc.System());
  std::string oldHash, newHash;
  release::Manifest m;
  int pauses = 0;
};

TEST_F(UpdateTest, AppliedUpdateIsRecordedAndSwappedThenConfirmed) {
  // A running program cannot simply be overwritten on Windows, so this makes the swap move the old
  // file aside to ".old" first.
  pc.SetRunning(p.Exe, true);
  ASSERT_TRUE(ApplyUpdate(pc.System(), p, store(), m, noWaits()));
  const auto launches = pc.Launches();
  ASSERT_FALSE(launches.empty());
  // The self-test must run the staged copy, before anything is swapped, and under a time limit so
  // that a hanging program cannot block the update.
  EXPECT_EQ(launches.back().Path, JoinPath(dirs.Staging, {kService}));
  EXPECT_EQ(launches.back().Limit, selfupdate::StagedTestLimit);

  state::Settings s = settings();
  ASSERT_TRUE(s.Update);
  EXPECT_EQ(*s.Update, (state::PendingUpdate{.Version = "0.1.3",
                                             .Seq = 5,
                                             .OldHash = oldHash,
                                             .NewHash = newHash,
                                             .Started = pc.Now(),
                                             .Files = {kService, kWindow}}));
  // The record already names the new hash while the update is still unconfirmed. The old hash
  // survives only in the pending record, which a rollback needs.
  EXPECT_EQ(s.ExeHash, newHash);
  EXPECT_EQ(s.ReleaseSeq, 5);
  EXPECT_EQ(read(p.Exe), "MZ new service");
  EXPECT_EQ(read(p.UIExe), "MZ new window");
  EXPECT_EQ(read(JoinPath(dirs.Previous, {kService})), "MZ old service");

  // The same manifest again: a pending update blocks another one until it is confirmed or rolled
  // back, so the backup of the old program is not overwritten.
  const base::Status again = ApplyUpdate(pc.System(), p, store(), m, noWaits());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrUpdateWaiting));

  // The running mark followed the file when it was moved aside. It has to end before the
  // confirmation, which deletes the ".old" file.
  pc.SetRunning(p.Exe + ".old", false);  // the service restarted onto the new program
  pc.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(ConfirmUpdate(pc.System(), p, store()));
  s = settings();
  // Confirming turns the pending record into the last-update fields, then the backup, the staging
  // folder and the moved-aside program go.
  EXPECT_FALSE(s.Update);
  EXPECT_EQ(s.LastUpdateVersion, "0.1.3");
  EXPECT_EQ(s.LastUpdateAt, pc.Now());
  EXPECT_EQ(s.ExeHash, newHash);
  EXPECT_FALSE(fs::exists(p.Exe + ".old"));
  EXPECT_FALSE(fs::exists(dirs.Previous));
  EXPECT_FALSE(fs::exists(dirs.Staging));
}

TEST_F(UpdateTest, AStagedProgramThatFailsItsSelfTestChangesNothing) {
  struct Case {
    const char* name;
    std::string out;
    int code;
    const base::Fixed* kind;
    std::string text;
  };
  // The second case guards against a prefix match: "0.1.30" begins with "0.1.3" but is another
  // version. An empty text means that only the kind of error is compared. In the first case the
  // line end of the output is absent from the message.
  const Case cases[] = {
      {"another version", "Hushgate 0.1.2 2026-11-25\r\n", 0, &ErrStagedVersion,
       "the new program reports \"Hushgate 0.1.2 2026-11-25\", not version 0.1.3"},
      {"a version that only begins the same", "Hushgate 0.1.30 2026-12-01", 0, &ErrStagedVersion,
       ""},
      {"an error", "error: broken\r\n", 1, &ErrStagedStart, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selftestSays(c.out, c.code);
    const base::Status st = ApplyUpdate(pc.System(), p, store(), m, noWaits());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), *c.kind)) << st.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().Text(), c.text);
    }
    // The refusal comes before anything is recorded, so even the release number stays at 4. The
    // cases share one fixture and depend on this: a pending record left by one would make the next
    // fail with ErrUpdateWaiting instead.
    const state::Settings s = settings();
    EXPECT_FALSE(s.Update);
    EXPECT_EQ(s.ExeHash, oldHash);
    EXPECT_EQ(s.ReleaseSeq, 4);
    EXPECT_EQ(read(p.Exe), "MZ old service");
    EXPECT_FALSE(fs::exists(dirs.Previous));
  }
  // A program that never answers counts as one that does not start, the same kind of error as a
  // non-zero exit.
  pc.Hang("hushgateservice");
  const base::Status hung = ApplyUpdate(pc.System(), p, store(), m, noWaits());
  ASSERT_FALSE(hung);
  EXPECT_TRUE(base::Is(hung.error(), ErrStagedStart)) << hung.error().Text();
  EXPECT_TRUE(hung.error().Text().starts_with("the new program does not start: "))
      << hung.error().Text();
}

TEST_F(UpdateTest, AFailedSwapClearsTheRecordButKeepsTheReleaseNumber) {
  // Keeps the window program from being moved, so the swap fails after the self-test has passed
  // and the update has been recorded.
  pc.HoldOpen(p.UIExe, true);
  const base::Status st = ApplyUpdate(pc.System(), p, store(), m, noWaits());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("move Hushgate.exe aside")) << st.error().Text();
  const state::Settings s = settings();
  EXPECT_FALSE(s.Update);
  EXPECT_EQ(s.ExeHash, oldHash);
  // The number was raised with the record and is not taken back, whereas the pending update is
  // cleared and ExeHash returns to the old program's hash.
  EXPECT_EQ(s.ReleaseSeq, 5);
  EXPECT_EQ(read(p.Exe), "MZ old service");
  EXPECT_FALSE(fs::exists(p.Exe + ".new"));
  EXPECT_FALSE(fs::exists(p.UIExe + ".new"));
}

TEST_F(UpdateTest, NotInstalledIsRefusedBeforeAnyFileChanges) {
  ASSERT_TRUE(store().Update([](state::Settings& s) -> base::Status {
    s.Installed = false;
    return {};
  }));
  const base::Status st = ApplyUpdate(pc.System(), p, store(), m, noWaits());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotInstalled));
  EXPECT_EQ(read(p.Exe), "MZ old service");
}

TEST(RollbackDue, AfterEightMinutesOrWhenTheStartLiesOverAnHourAhead) {
  // An arbitrary fixed moment; only the distance between start and now decides.
  const base::Time start = base::Time::Unix(1'790'000'000);
  struct Case {
    const char* name;
    base::Duration since;
    bool due;
  };
  using namespace std::chrono;
  // The limit itself is not yet due: 480 s is false, 481 s is true. A start slightly in the future
  // is tolerated as a clock correction, but at two hours ahead the rollback is due, as otherwise a
  // clock set far back would put it off until time had caught up.
  const Case cases[] = {
      {"just started", seconds(0), false},
      {"480 s", seconds(480), false},
      {"481 s", seconds(481), true},
      {"clock back an hour", -hours(1), false},
      {"clock back two hours", -hours(2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rollbackDue(start, start.Add(c.since)), c.due);
  }
}

TEST_F(UpdateTest, TheWatchdogRollsBackAnUnconfirmedUpdateAndSkipsItsVersion) {
  // The service must exist and run first, so that finding it stopped at the end shows the
  // rollback's doing.
  ASSERT_TRUE(createService(pc.System(), p.Exe));
  ASSERT_TRUE(EnsureServiceRunning(pc.System()).Status);
  ASSERT_TRUE(ApplyUpdate(pc.System(), p, store(), m, noWaits()));
  EXPECT_FALSE(RollbackIfNeeded(pc.System(), p));  // not due yet
  EXPECT_EQ(read(p.Exe), "MZ new service");

  // The restore cannot finish while a backup is missing: the record stays for the next run.
  fs::rename(JoinPath(dirs.Previous, {kWindow}), pc.Root() / "aside");
  // One second past the limit, so the rollback is due and only the missing backup can hold it up.
  pc.Advance(std::chrono::seconds(481));
  EXPECT_FALSE(RollbackIfNeeded(pc.System(), p));
  EXPECT_TRUE(settings().Update);
  fs::rename(pc.Root() / "aside", JoinPath(dirs.Previous, {kWindow}));

  // The clock has not moved since the failed attempt: with the backup returned, the kept record
  // alone is enough to finish.
  EXPECT_TRUE(RollbackIfNeeded(pc.System(), p));
  const state::Settings s = settings();
  EXPECT_FALSE(s.Update);
  EXPECT_EQ(s.ExeHash, oldHash);
  // The version is remembered as skipped and the release number stays at 5, although the old
  // program is back in place.
  EXPECT_EQ(s.UpdateSkipped, std::vector<std::string>{"0.1.3"});
  EXPECT_EQ(s.ReleaseSeq, 5);
  EXPECT_EQ(read(p.Exe), "MZ old service");
  EXPECT_EQ(read(p.UIExe), "MZ old window");
  for (std::string_view suffix : {".old", ".bad", ".new"}) {
    EXPECT_FALSE(fs::exists(p.Exe + std::string(suffix))) << suffix;
  }
  EXPECT_FALSE(fs::exists(dirs.Previous));
  const auto svc = pc.Service(ServiceName);
  ASSERT_TRUE(svc);
  // The rollback leaves the service stopped; starting it on the restored program is a separate
  // step.
  EXPECT_EQ(svc->State, os::ServiceState::Stopped);
  EXPECT_FALSE(RollbackIfNeeded(pc.System(), p));  // nothing pending any more
}

TEST_F(UpdateTest, TidyingRemovesEveryLeftover) {
  for (const std::string& f : {p.Exe + ".old", p.Exe + ".bad", p.UIExe + ".new"}) {
    pc.WriteFile(f, "left");
  }
  pc.WriteFile(fs::path(dirs.Previous) / kService, "backup");
  TidyUpdateLeftovers(pc.System(), p);
  for (const std::string& f : {p.Exe + ".old", p.Exe + ".bad", p.UIExe + ".new"}) {
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_FALSE(fs::exists(dirs.Previous));
  // The staged programs come from the fixture's constructor, so this folder counts as a leftover
  // too when no update is pending. The installed program must survive the tidying.
  EXPECT_FALSE(fs::exists(dirs.Staging));
  EXPECT_TRUE(fs::exists(p.Exe));
}

}  // namespace
}  // namespace hushgate::winsys
