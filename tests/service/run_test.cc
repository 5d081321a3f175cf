// The service control handler over a core on test ports, driven as the service manager would.
#include "service/run.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/log.h"
#include "os/files.h"
#include "tempstore/tempstore.h"

namespace hushgate::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::ServiceState;

class recordedReporter final : public os::ServiceReporter {
 public:
  void Report(ServiceState s) override {
    std::lock_guard l(mu_);
    states_.push_back(s);
    cv_.notify_all();
  }
  // Waits until `n` states were reported.
  bool WaitFor(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return states_.size() >= n; });
  }
  std::vector<ServiceState> States() {
    std::lock_guard l(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceState> states_;
};

class HandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::FreshDir("hushgate-run");
    store_ = testsupport::NewFileStore(dir_, *files_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  CoreOptions options(std::string dnsv4 = "127.0.0.1:0") {
    CoreOptions o;
    o.DataDir = dir_.string();
    o.Addrs = Listen{.DNSv4 = std::move(dnsv4),
                     .DNSv6 = "",
                     .Page = {"127.0.0.1:0"},
                     .Hold = {"127.0.0.1:0"},
                     .APIAddr = "127.0.0.1",
                     .APIPort = 0};
    o.ListText = "listed.example\n";
    o.Teardown = [] { return base::Status{}; };
    return o;
  }

  fs::path dir_;
  std::unique_ptr<os::Files> files_ = os::NewFiles();
  std::unique_ptr<state::Store> store_;
};

TEST_F(HandlerTest, FollowsTheServiceManagersRequests) {
  using Act = std::function<void(handler&, Core&)>;
  struct Case {
    const char* name;
    std::vector<Act> acts;
    std::vector<ServiceState> states;
    std::uint32_t code;
  };
  const Act stop = [](handler& h, Core&) { h.Control(os::ServiceControl::Stop); };
  const Act shutdown = [](handler& h, Core&) { h.Control(os::ServiceControl::Shutdown); };
  const Act interrogate = [](handler& h, Core&) { h.Control(os::ServiceControl::Interrogate); };
  const Act other = [](handler& h, Core&) { h.Control(os::ServiceControl::Other); };
  const Act restart = [](handler&, Core& c) { c.restartForUpdate(); };
  const Act removeThenRestart = [](handler&, Core& c) {
    (void)c.remove();
    c.restartForUpdate();
  };
  const auto SP = ServiceState::StartPending;
  const auto R = ServiceState::Running;
  const auto SS = ServiceState::StopPending;
  const std::vector<Case> cases = {
      {"stop", {stop}, {SP, R, SS}, 0},
      {"shutdown", {shutdown}, {SP, R, SS}, 0},
      {"interrogate, other, then stop", {interrogate, other, stop}, {SP, R, R, SS}, 0},
      {"restart for an update", {restart}, {SP, R, SS}, 1},
      {"removal decides first", {removeThenRestart}, {SP, R, SS}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core core(*store_, options());
    handler h(core);
    recordedReporter reporter;
    auto code = std::async(std::launch::async, [&] { return h.Execute({}, reporter); });
    ASSERT_TRUE(reporter.WaitFor(2));
    for (const Act& a : c.acts) {
      a(h, core);
    }
    ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(code.get(), c.code);
    EXPECT_EQ(reporter.States(), c.states);
  }
}

TEST_F(HandlerTest, FailedStartEndsWithExitCodeOne) {
  const std::string bad = "127.0.0.1:99999";
  std::string log;
  base::SetLogSink([&log](std::string_view line) { log += line; });
  Core core(*store_, options(bad));
  handler h(core);
  recordedReporter reporter;
  EXPECT_EQ(h.Execute({}, reporter), 1u);
  base::SetLogSink({});
  EXPECT_EQ(reporter.States(), std::vector<ServiceState>{ServiceState::StartPending});
  EXPECT_NE(log.find("start failed: dns on " + bad + ": "), std::string::npos) << log;
}

}  // namespace
}  // namespace hushgate::service
