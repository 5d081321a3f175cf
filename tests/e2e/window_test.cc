// The window program as a user starts it: its demo with the browser bridge, a second
// demo on the same port, and its command line.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/child.h"

namespace hushgate::e2e {
namespace {

using namespace std::chrono_literals;

const std::string ui = HUSHGATE_UI_PATH;
const std::string env = "/usr/bin/env";
const std::string xvfb = "/usr/bin/Xvfb";

TEST(Window, ASecondDemoOnTheSamePortEndsWithTheBusyMessage) {
  const std::string port = std::to_string(FreePort());
  Child first(ui, {"-demo", "-demo-port", port, "-serve", "127.0.0.1:0"});
  ASSERT_TRUE(first.WaitFor("open http://127.0.0.1:", 20s)) << first.Output();
  EXPECT_NE(first.Output().find("/#k="), std::string::npos) << first.Output();

  const RunResult second = RunToEnd(ui, {"-demo", "-demo-port", port, "-serve", "127.0.0.1:0"});
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(
      second.output.find("fatal: demo port " + port + " is busy (is another demo window open?): "),
      std::string::npos)
      << second.output;

  first.Interrupt();
  EXPECT_EQ(first.Wait(10s), 0) << first.Output();
  // The demo's folder stays after the run, named in its log.
  std::smatch m;
  const std::string out = first.Output();
  ASSERT_TRUE(
      std::regex_search(out, m, std::regex("preview: settings in (\\S+hushgate-demo[0-9a-f]+)")))
      << out;
  EXPECT_TRUE(std::filesystem::is_directory(m[1].str()));
  std::filesystem::remove_all(m[1].str());
}

TEST(Window, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"extra"}, 2, "Hushgate takes no arguments"},
      {{"-nope"}, 2, "-nope"},
      {{"-dev", "-serve", "0.0.0.0:0"}, 1, "listens on 127.0.0.1 or [::1] only"},
      // Without a display (or a native window in this build) it says how to open the page.
      {{"-uninstall"}, 1, "-serve 127.0.0.1:PORT"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", ui};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunToEnd(env, args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args[0] << ": " << r.output;
  }
}

// The real window on a virtual X display: the page loads from the program, its bridge answers
// and rejects, it cannot be navigated away, and its Close ends the program. The test build's
// probe (HUSHGATE_WINDOW_PROBE) drives the page once it is ready and logs what it saw.
TEST(Window, TheGtkWindowShowsThePageAndItsBridgeAnswers) {
#if !defined(HUSHGATE_GTK_WINDOW)
  GTEST_SKIP() << "this build has no GTK window";
#endif
  if (!std::filesystem::exists(xvfb)) {
    GTEST_SKIP() << xvfb << " missing (package xvfb)";
  }
  // The server picks a free display and names it on its output.
  Child server(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x800x24"});
  std::smatch m;
  std::string out;
  for (int i = 0; i < 100; ++i) {
    out = server.Output();
    if (std::regex_search(out, m, std::regex("(^|\\n)([0-9]+)\\n"))) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (m.empty()) {
    GTEST_SKIP() << "Xvfb did not start: " << out;
  }
  const std::string display = ":" + m[2].str();

  // The web view's storage goes to a folder of the test's, not the user's profile.
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("hushgate-window-" + display.substr(1));
  std::filesystem::create_directories(home);
  const RunResult r = RunToEnd(
      env,
      {"-u", "WAYLAND_DISPLAY", "DISPLAY=" + display, "XDG_DATA_HOME=" + (home / "data").string(),
       "XDG_CACHE_HOME=" + (home / "cache").string(), "HUSHGATE_WINDOW_PROBE=quit", ui, "-demo",
       "-demo-port", "0"},
      90s);
  std::filesystem::remove_all(home);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("window: page ready"), std::string::npos) << r.output;
  std::smatch p;
  ASSERT_TRUE(std::regex_search(r.output, p, std::regex("window: probe (\\{.*\\})"))) << r.output;
  const auto probe = nlohmann::json::parse(p[1].str());
  EXPECT_EQ(probe["reachable"], true) << probe;
  EXPECT_EQ(probe["demo"], true) << probe;
  EXPECT_EQ(probe["rejected"], "bad arguments") << probe;
  EXPECT_EQ(probe["stayed"], true) << probe;
  EXPECT_NE(probe["screen"], "") << probe;
  EXPECT_EQ(probe["width"], 500) << probe;
  EXPECT_EQ(probe["height"], 720) << probe;
  EXPECT_EQ(probe["background"], "rgb(8, 16, 12)") << probe;

  std::smatch d;
  if (std::regex_search(r.output, d,
                        std::regex("preview: settings in (\\S+hushgate-demo[0-9a-f]+)"))) {
    std::filesystem::remove_all(d[1].str());
  }
}

}  // namespace
}  // namespace hushgate::e2e
