// `status` and `uninstall` of HushgateService as real processes against a service core on a
// test port (the test build reads HUSHGATE_TEST_API_PORT), and `service` in the foreground.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child.h"
#include "lock/lock.h"
#include "os/files.h"
#include "service/core.h"
#include "tempstore/tempstore.h"

namespace hushgate::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string program = HUSHGATE_SERVICE_PATH;

// Runs the program with `input` on its standard input.
RunResult runWithInput(const std::vector<std::string>& args, const std::string& input) {
  std::string cmd = "printf '%s\\n' '" + input + "' | exec '" + program + "'";
  for (const std::string& a : args) {
    cmd += " '" + a + "'";
  }
  return RunToEnd("/bin/sh", {"-c", cmd}, 30s);
}

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::FreshDir("hushgate-client");
    store_ = testsupport::NewFileStore(dir_, *files_);
  }
  void TearDown() override {
    core_.reset();
    unsetenv("HUSHGATE_TEST_API_PORT");
    fs::remove_all(dir_);
  }

  // A core on test ports whose trusted clock agrees with the PC clock.
  void startCore(const state::Settings& s) {
    ASSERT_TRUE(store_->Save(s));
    const trustedtime::Source now = [](std::stop_token, std::chrono::steady_clock::time_point) {
      return base::Result<base::Time>(base::Now());
    };
    core_ = std::make_unique<service::Core>(*store_, service::CoreOptions{
                                                         .DataDir = dir_.string(),
                                                         .Addrs = {.DNSv4 = "127.0.0.1:0",
                                                                   .DNSv6 = "",
                                                                   .Page = {},
                                                                   .Hold = {},
                                                                   .APIAddr = "127.0.0.1",
                                                                   .APIPort = 0},
                                                         .ListText = "listed.example\n",
                                                         .Teardown =
                                                             [this] {
                                                               ++teardowns_;
                                                               return base::Status{};
                                                             },
                                                         .ClockSources = {now, now},
                                                     });
    ASSERT_TRUE(core_->Start());
    ASSERT_TRUE(core_->SyncClock());
    setenv("HUSHGATE_TEST_API_PORT", std::to_string(core_->APIPortBound()).c_str(), 1);
  }

  fs::path dir_;
  std::unique_ptr<os::Files> files_ = os::NewFiles();
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<service::Core> core_;
  std::atomic<int> teardowns_{0};
};

TEST_F(ClientTest, ServiceDownIsReportedWithStatusOne) {
  setenv("HUSHGATE_TEST_API_PORT", std::to_string(FreePort()).c_str(), 1);
  for (const char* cmd : {"status", "uninstall"}) {
    SCOPED_TRACE(cmd);
    const RunResult r = RunToEnd(program, {cmd}, 30s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "error: the service is not running (is the app installed?)\n");
  }
}

TEST_F(ClientTest, StatusPrintsTheRecordIndented) {
  state::Settings s;
  s.Installed = true;
  startCore(s);
  const RunResult r = RunToEnd(program, {"status"}, 30s);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("{\n  \"installed\": true,\n  \"dev\": false,\n")) << r.output;
  EXPECT_NE(r.output.find("\n  \"blockedDomains\": 1,\n"), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("\n  \"pauseCount\": 0,\n  \"wrongPasswords\": 0\n}\n"))
      << r.output;
}

TEST_F(ClientTest, UninstallFollowsTheLock) {
  const base::Time now = base::Now();
  struct Case {
    std::string name;
    lock::Config cfg;
    base::Duration requestedAgo;  // < 0: no request
    std::string input;
    int status;
    std::string pattern;  // of the whole output
    int teardowns;
  };
  const std::string when = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2})";
  const std::vector<Case> cases = {
      {"cool-down running",
       {.TermDays = 30, .PartnerPassword = "pw", .DelayHours = 24},
       1h,
       "",
       0,
       "An unlock was requested\\. Hushgate can be removed from " + when +
           ", for 24 hours; run this command again then\\.\n",
       0},
      {"locked without partner",
       {.TermDays = 30},
       -1ns,
       "",
       1,
       "error: locked: Hushgate can be removed from " + when + "\n",
       0},
      {"wrong partner password",
       {.TermDays = 30, .PartnerPassword = "pw", .DelayHours = 24},
       -1ns,
       "nope",
       1,
       "Partner password \\(starts the unlock\\): \nerror: wrong partner password\n",
       0},
      {"unlock with a cool-down",
       {.TermDays = 30, .PartnerPassword = "pw", .DelayHours = 24},
       -1ns,
       "pw",
       0,
       "Partner password \\(starts the unlock\\): \nUnlock requested\\. Hushgate can be "
       "removed from " +
           when + "; run this command again then\\.\n",
       0},
      {"zero cool-down unlocks and removes in one run",
       {.TermDays = 30, .PartnerPassword = "pw", .DelayHours = 0},
       -1ns,
       "pw",
       0,
       "Partner password \\(starts the unlock\\): \nRemoving: DNS, firewall rules and policies "
       "are being restored\\. This takes a few seconds\\.\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    teardowns_ = 0;
    auto l = lock::New(c.cfg, now);
    ASSERT_TRUE(l);
    if (c.requestedAgo >= 0ns) {
      l->RemovalRequestedAt = now.Add(-c.requestedAgo);
    }
    state::Settings s;
    s.Installed = true;
    s.Lock = *l;
    startCore(s);
    const RunResult r = runWithInput({"uninstall"}, c.input);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_TRUE(std::regex_match(r.output, std::regex(c.pattern))) << r.output;
    core_.reset();  // Stop joins the removal thread, so a removal has happened by now
    EXPECT_EQ(teardowns_, c.teardowns);
  }
}

TEST_F(ClientTest, UninstallWithoutLockRemovesAtOnce) {
  state::Settings s;
  s.Dev = true;
  startCore(s);
  const RunResult r = RunToEnd(program, {"uninstall"}, 30s);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "Removing: DNS, firewall rules and policies are being restored. This takes a few "
            "seconds.\n");
  core_.reset();
  EXPECT_EQ(teardowns_, 1);
}

TEST_F(ClientTest, ParallelUninstallsRemoveOnce) {
  state::Settings s;
  s.Dev = true;
  startCore(s);
  constexpr int runs = 5;
  const std::vector<RunResult> results = RunAtOnce(runs, program, {"uninstall"}, 30s);
  int removing = 0;
  int refused = 0;
  for (const RunResult& r : results) {
    if (r.status == 0 && r.output.starts_with("Removing: ")) {
      ++removing;
    } else if (r.status == 1 && r.output == "error: Hushgate is already being removed.\n") {
      ++refused;
    } else {
      ADD_FAILURE() << r.status.value_or(-1) << " " << r.output;
    }
  }
  EXPECT_EQ(removing, 1);
  EXPECT_EQ(refused, runs - 1);
  core_.reset();
  EXPECT_EQ(teardowns_, 1);
}

TEST_F(ClientTest, StatusIgnoresTheProxyVariables) {
  state::Settings s;
  s.Installed = true;
  startCore(s);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(name, "http://127.0.0.1:9", 1);  // nothing listens there
  }
  const RunResult r = RunToEnd(program, {"status"}, 30s);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("{\n  \"installed\": true,")) << r.output;
}

}  // namespace
}  // namespace hushgate::e2e
