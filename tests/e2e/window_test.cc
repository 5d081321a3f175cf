// The window program as a user starts it: its preview with the browser bridge, a second
// preview on the same port, and its command line.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "e2e/child.h"

namespace hushgate::e2e {
namespace {

using namespace std::chrono_literals;

const std::string ui = HUSHGATE_UI_PATH;

TEST(Window, ASecondPreviewOnTheSamePortEndsWithTheBusyMessage) {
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
  // The preview's folder stays after the run, named in its log.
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
      // No native window in this build: it says how to open the page instead.
      {{"-uninstall"}, 1, "-serve 127.0.0.1:PORT"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunToEnd(ui, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args[0] << ": " << r.output;
  }
}

}  // namespace
}  // namespace hushgate::e2e
