// The watchdog command as its scheduled task starts it: the registered task's program and
// arguments, run on the simulated Windows as the task's account.
#include "cmd/hushgate/watchdog_cmd.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "os/errors.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/tasks.h"
#include "winsys/protected.h"
#include "winsys/store.h"
#include "winsys/update.h"

namespace hushgate::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The control API is silent: every status try fails.
class silentAPI final : public os::HttpClient {
 public:
  explicit silentAPI(std::vector<std::string>& asked) : asked_(asked) {}
  base::Result<os::HttpResponse> Do(const os::HttpRequest& req, std::stop_token) const override {
    asked_.push_back(req.URL);
    return base::Fail(base::WrapAs(base::Error(os::ErrHttpConnect), "connection refused"));
  }

 private:
  std::vector<std::string>& asked_;
};

TEST(WatchdogCommand, TheRegisteredTaskRunsThisCommandFromTheGuardCopy) {
  winsys::fixture::Protected in;
  ASSERT_TRUE(in.enforce(true));  // registers the task, makes the guard copy
  const auto task = in.pc.Task(winsys::watchdogTaskName);
  ASSERT_TRUE(task);
  ASSERT_EQ(task->Actions.size(), 1u);
  const fakewin::TaskAction& action = task->Actions[0];
  EXPECT_EQ(action.Execute, in.p.GuardExe);
  EXPECT_EQ(task->Principal.UserId, "SYSTEM");
  EXPECT_EQ(task->Settings.MultipleInstances, "IgnoreNew");
  EXPECT_EQ(task->Settings.ExecutionTimeLimit, 5min);
  ASSERT_EQ(task->Triggers.size(), 1u);
  EXPECT_EQ(task->Triggers[0].RepetitionInterval, 1min);

  // The program file is deleted and the service stopped; the task's program still exists.
  ASSERT_TRUE(fs::remove(in.p.Exe));
  ASSERT_TRUE(in.pc.EditService(winsys::ServiceName, [](fakewin::FakeService& s) {
    s.State = os::ServiceState::Stopped;
    s.ProcessId = 0;
  }));
  ASSERT_EQ(winsys::sha256File(in.sys().FS, action.Execute), in.settings().ExeHash);

  // What the task names, run as the task runs it.
  in.pc.SetExePath(action.Execute);
  const std::vector<std::string> args = base::Split(action.Argument, ' ');
  ASSERT_EQ(args, std::vector<std::string>{"watchdog"});
  std::vector<std::string> asked;
  os::System sys = in.sys();
  sys.NewHttp = [&asked](os::HttpOptions) { return std::make_unique<silentAPI>(asked); };
  const base::Status st = cmdWatchdog(sys, std::span(args).subspan(1),
                                      watchdogOptions({.Sleep = [](base::Duration) {}}));
  ASSERT_TRUE(st) << st.error().Text();

  EXPECT_EQ(in.pc.ReadFile(in.p.Exe), "MZ the service program");
  EXPECT_EQ(in.pc.Service(winsys::ServiceName)->State, os::ServiceState::Running);
  EXPECT_EQ(asked, std::vector<std::string>(5, "http://127.0.0.1:47653/api/status"));
  EXPECT_EQ(in.pc.ReadFile(fs::path(in.p.DataDir) / "frozen.count"), "1");
}

// Step 2 of a run: an update that was never confirmed is rolled back before the program file
// is looked at, and the run then starts the service again with the old program.
TEST(WatchdogCommand, RollsBackAnUpdateNotConfirmedInTime) {
  winsys::fixture::Protected in;
  ASSERT_TRUE(in.enforce(true));
  const std::string oldBytes = in.pc.ReadFile(in.p.Exe);
  const std::string oldHash = in.settings().ExeHash;
  const selfupdate::Folders dirs = winsys::UpdateFolders(in.p);
  in.pc.WriteFile(fs::path(dirs.Previous) / "HushgateService.exe", oldBytes);
  in.pc.WriteFile(in.p.Exe, "MZ the new program that never confirmed");
  const std::string newHash = winsys::sha256File(in.sys().FS, in.p.Exe);
  auto store = winsys::NewStore(in.p, in.sys());
  ASSERT_TRUE(store->Get().Update([&](state::Settings& s) -> base::Status {
    s.Update = state::PendingUpdate{.Version = "0.1.3",
                                    .Seq = 5,
                                    .OldHash = oldHash,
                                    .NewHash = newHash,
                                    .Started = in.pc.Now().Add(-481s),
                                    .Files = {"HushgateService.exe"}};
    s.ExeHash = newHash;
    s.ReleaseSeq = 5;
    return {};
  }));

  std::vector<std::string> asked;
  os::System sys = in.sys();
  sys.NewHttp = [&asked](os::HttpOptions) { return std::make_unique<silentAPI>(asked); };
  const std::vector<std::string> none;
  ASSERT_TRUE(cmdWatchdog(sys, none, watchdogOptions({.Sleep = [](base::Duration) {}})));

  EXPECT_EQ(in.pc.ReadFile(in.p.Exe), oldBytes);
  const state::Settings s = in.settings();
  EXPECT_FALSE(s.Update);
  EXPECT_EQ(s.ExeHash, oldHash);
  EXPECT_EQ(s.UpdateSkipped, std::vector<std::string>{"0.1.3"});
  EXPECT_FALSE(fs::exists(dirs.Previous));
  EXPECT_EQ(in.pc.Service(winsys::ServiceName)->State, os::ServiceState::Running);
}

}  // namespace
}  // namespace hushgate::cmd
