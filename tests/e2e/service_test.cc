// The real service, `HushgateService service`, as a process in its Linux foreground mode over
// a data folder of its own (ProgramData), with the test build's addresses, driven by the
// client commands and a DNS client the way a user would.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dnswire/message.h"
#include "e2e/child.h"
#include "e2e/dns_client.h"
#include "e2e/listed.h"
#include "os/files.h"
#include "state/settings.h"
#include "support/diskfile/diskfile.h"
#include "tempstore/tempstore.h"

namespace hushgate::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::ListedDomain;
using testsupport::ReadAll;

const std::string program = HUSHGATE_SERVICE_PATH;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

class ServiceProcess : public testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::FreshDir("hushgate-service");
    data_ = root_ / "Hushgate";
    fs::create_directories(data_);
    dnsPort_ = FreePort();
    setenv("HUSHGATE_TEST_API_PORT", std::to_string(FreePort()).c_str(), 1);
  }
  void TearDown() override {
    service_.reset();
    unsetenv("HUSHGATE_TEST_API_PORT");
    fs::remove_all(root_);
  }

  void writeSettings(const state::Settings& s) {
    auto store = testsupport::NewFileStore(data_, *files_);
    ASSERT_TRUE(store->Save(s));
  }
  std::string log() const { return ReadAll(data_ / "hushgate.log"); }

  // Starts the service and waits until its start is logged and status answers.
  void start() {
    setenv("ProgramData", root_.c_str(), 1);
    setenv("ProgramFiles", (root_ / "Program Files").c_str(), 1);
    setenv("HUSHGATE_TEST_DNS", ("127.0.0.1:" + std::to_string(dnsPort_)).c_str(), 1);
    const std::size_t startsBefore = count(log(), "started: ");
    service_ = std::make_unique<Child>(program, std::vector<std::string>{"service"});
    unsetenv("HUSHGATE_TEST_DNS");
    unsetenv("ProgramData");
    unsetenv("ProgramFiles");
    for (int i = 0; i < 300 && count(log(), "started: ") == startsBefore; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(count(log(), "started: "), startsBefore) << log() << service_->Output();
  }
  // Stops the service as its service manager (or Ctrl+C) would; its exit status.
  std::optional<int> stop() {
    service_->Interrupt();
    return service_->Wait(30s);
  }

  std::unique_ptr<os::Files> files_ = os::NewFiles();
  fs::path root_;
  fs::path data_;
  int dnsPort_ = 0;
  std::unique_ptr<Child> service_;
};

// Five removals at once: one is carried out, the others are refused (or find the service
// already gone), and the teardown runs once. Its adapter restore needs Windows' tools and fails
// here, so nothing else is taken down: the service goes on serving names (the PC is never left
// without them) and the record keeps the removal's road for a later pass to finish.
TEST_F(ServiceProcess, ParallelRemovalsTearDownOnce) {
  state::Settings s;
  s.Dev = true;
  writeSettings(s);
  start();
  constexpr int runs = 5;
  const std::vector<RunResult> results = RunAtOnce(runs, program, {"uninstall"}, 30s);
  int removing = 0;
  for (const RunResult& r : results) {
    if (r.status == 0 && r.output.starts_with("Removing: ")) {
      ++removing;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.output == "error: Hushgate is already being removed.\n" ||
                  r.output == "error: the service is not running (is the app installed?)\n")
          << r.output;
    }
  }
  EXPECT_EQ(removing, 1);
  for (int i = 0; i < 500 && count(log(), "teardown: ") == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count(log(), "teardown: "), 1U) << log();
  EXPECT_NE(ReadAll(data_ / "state.json").find("\"road\": \"teardown\""), std::string::npos)
      << ReadAll(data_ / "state.json");
  EXPECT_EQ(stop(), 0);
}

// The day's count of blocked sites is saved when the service stops and served again after a
// restart.
TEST_F(ServiceProcess, DayCountSurvivesARestart) {
  state::Settings s;
  s.Installed = true;
  writeSettings(s);
  start();
  for (std::uint16_t id = 0; id < 3; ++id) {
    const std::string domain = ListedDomain(id);
    ASSERT_FALSE(domain.empty());
    auto q = dnswire::Query(id, domain, dnswire::TypeA);
    ASSERT_TRUE(q);
    ASSERT_TRUE(ExchangeUDP(dnsPort_, *q).has_value());
  }
  const std::string today = "\n  \"blockedToday\": 3,\n";
  RunResult r = RunToEnd(program, {"status"}, 30s);
  EXPECT_NE(r.output.find(today), std::string::npos) << r.output;

  EXPECT_EQ(stop(), 0);
  EXPECT_NE(ReadAll(data_ / "state.json").find("\"blockedToday\": 3"), std::string::npos)
      << ReadAll(data_ / "state.json");
  start();
  r = RunToEnd(program, {"status"}, 30s);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(today), std::string::npos) << r.output;
  EXPECT_EQ(stop(), 0);
}

// The client talks to the service directly, whatever proxy the environment names.
TEST_F(ServiceProcess, StatusIgnoresADeadProxy) {
  state::Settings s;
  s.Installed = true;
  writeSettings(s);
  start();
  const std::vector<std::string> names = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const std::string& name : names) {
    setenv(name.c_str(), ("http://127.0.0.1:" + std::to_string(FreePort())).c_str(), 1);
  }
  const RunResult r = RunToEnd(program, {"status"}, 30s);
  for (const std::string& name : names) {
    unsetenv(name.c_str());
  }
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("{\n  \"installed\": true,")) << r.output;
  EXPECT_EQ(stop(), 0);
}

// The notes the watchdog and the rescue task leave while the service is down are taken over
// by the service's own start: the pause goes into the settings, the rescue is logged, and both
// notes are gone.
TEST_F(ServiceProcess, StartTakesOverTheWatchdogsPauseAndTheRescueTasksNote) {
  state::Settings s;
  s.Installed = true;
  writeSettings(s);
  {
    std::ofstream(data_ / "watchdog-pause.json") << R"({"pausedAt":"2026-12-14T09:30:00+01:00"})";
    std::ofstream(data_ / "rescue-acted.json") << "{}";
    std::ofstream(data_ / "rescue-misses.txt") << "3";
  }
  start();
  EXPECT_EQ(stop(), 0);
  EXPECT_NE(log().find("rescue: the rescue task gave the internet back while the service was not "
                       "running; protection is being restored"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(data_ / "watchdog-pause.json"));
  EXPECT_FALSE(fs::exists(data_ / "rescue-acted.json"));
  EXPECT_FALSE(fs::exists(data_ / "rescue-misses.txt"));
  auto after = state::Decode(ReadAll(data_ / "state.json"));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_FALSE(after->PausedSince.IsZero());
  EXPECT_EQ(after->PauseCount, 1);

  // Without notes, a start takes nothing over.
  start();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(count(log(), "rescue: the rescue task gave"), 1u);
  after = state::Decode(ReadAll(data_ / "state.json"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->PauseCount, 1);
}

}  // namespace
}  // namespace hushgate::e2e
