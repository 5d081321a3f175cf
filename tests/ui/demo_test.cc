// Demo mode: the App with its in-process control API on a loopback port, the demo clock
// and the demo events, through the same bridge the page uses.
#include "ui/demo.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/app.h"

namespace hushgate::ui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Demo : public testing::Test {
 protected:
  void SetUp() override {
    AppOptions o;
    o.Demo = true;
    o.DemoPort = 0;
    o.DemoList = "listed.example\n";
    o.DemoInstallWait = 0s;
    // A registered service on this PC changes nothing in demo mode.
    o.Host.ServiceExists = [](std::string_view) { return true; };
    o.Host.ProgramOnly = [](const winsys::Paths&) { return true; };
    auto a = NewApp(std::move(o));
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
  }
  void TearDown() override {
    if (app_) {
      const std::string dir = app_->DemoDir();
      app_.reset();
      std::filesystem::remove_all(dir);
    }
  }
  json status() { return app_->Status(); }
  // Waits until the status says not installed (a removal runs 300 ms after its answer).
  bool waitRemoved() {
    for (int i = 0; i < 100; ++i) {
      if (status()["installed"] == false) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  base::Status install(json opts) {
    auto r = app_->Call("Install", json::array({opts}));
    if (!r) {
      return base::Fail(r.error());
    }
    return {};
  }

  std::unique_ptr<App> app_;
};

TEST_F(Demo, StatusSaysDemoAndNothingInstalled) {
  const json s = status();
  EXPECT_EQ(s["reachable"], true);
  EXPECT_EQ(s["demo"], true);
  EXPECT_EQ(s["devAllowed"], true);
  EXPECT_EQ(s["serviceExists"], false);
  EXPECT_EQ(s["programInstalled"], false);
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["blockedDomains"], 1);
}

TEST_F(Demo, SevenDayLockOpensAfterSevenDaysOfSkipsAndIsRemovedTwice) {
  ASSERT_TRUE(install({{"termDays", 7}, {"partnerPassword", "secret1"}, {"delayHours", 24}}));
  json s = status();
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["phase"], "locked");
  EXPECT_EQ(s["hasPartner"], true);
  // Removal is refused while locked, with the lock's coded message.
  const base::Status early = app_->Remove();
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Text().starts_with("[[lock.term_active|{\"until\":"))
      << early.error().Text();

  const base::Time before = base::ParseRFC3339(s["serverNow"].get<std::string>()).value();
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(app_->DemoSkip(24));
  }
  s = status();
  const base::Time after = base::ParseRFC3339(s["serverNow"].get<std::string>()).value();
  EXPECT_GE(after.Sub(before), 168h);
  EXPECT_EQ(s["phase"], "open");

  ASSERT_TRUE(app_->Remove());
  ASSERT_TRUE(waitRemoved());
  // A new lock at once, and it can be removed again.
  ASSERT_TRUE(install({{"termDays", 1}}));
  ASSERT_TRUE(app_->DemoSkip(24));
  EXPECT_EQ(status()["phase"], "open");
  ASSERT_TRUE(app_->Remove());
  EXPECT_TRUE(waitRemoved());
}

TEST_F(Demo, InstallChecksTheLockChoices) {
  const base::Status st = install({{"termDays", 0}, {"partnerPassword", ""}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "[[lock.no_option|]] choose a time, a partner password, or both");
  EXPECT_EQ(status()["installed"], false);
  // A test term in minutes is kept.
  ASSERT_TRUE(install({{"termMinutes", 10}}));
  EXPECT_EQ(status()["termMinutes"], 10);
  // As the real installer: a running lock is never replaced, not even by a dev install.
  const base::Status again = install({{"dev", true}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "already installed");
  EXPECT_EQ(status()["termMinutes"], 10);
  ASSERT_TRUE(app_->DemoSkip(1));
  ASSERT_TRUE(app_->Remove());
  ASSERT_TRUE(waitRemoved());
  // A dev install needs no lock.
  ASSERT_TRUE(install({{"dev", true}}));
  json s = status();
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["dev"], true);
  EXPECT_EQ(s["hasLock"], false);
}

TEST_F(Demo, SavedSitesWithoutTheCriticalOnesAndPastTheirUndoTime) {
  ASSERT_TRUE(install(
      {{"termDays", 7},
       {"sites", {"one.example", "google.com", "listed.example", "not a site", "two.example"}}}));
  auto list = app_->call("POST", "/api/my-blocks");
  ASSERT_TRUE(list) << list.error().Text();
  const json blocks = json::parse(*list);
  std::vector<std::string> domains;
  for (const json& b : blocks) {
    domains.push_back(b["domain"]);
    EXPECT_EQ(b["canUndo"], false) << b.dump();
  }
  EXPECT_EQ(domains, (std::vector<std::string>{"two.example", "one.example"}));
  EXPECT_EQ(status()["userBlocks"], 2);
  // The sites are blocked: checking one says so.
  const json body = {{"domain", "one.example"}};
  auto again = app_->call("POST", "/api/check-site", &body);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(json::parse(*again)["verdict"], "already");
}

TEST_F(Demo, PauseBypassAndBlockedEvents) {
  ASSERT_TRUE(install({{"termDays", 7}}));
  ASSERT_TRUE(app_->DemoPause());
  json s = status();
  EXPECT_TRUE(s.contains("pausedSince"));
  EXPECT_EQ(s["pauseCount"], 1);
  ASSERT_TRUE(app_->DemoPause());
  s = status();
  EXPECT_FALSE(s.contains("pausedSince"));
  EXPECT_EQ(s["pauseCount"], 1);

  ASSERT_TRUE(app_->DemoBypass());
  ASSERT_TRUE(app_->DemoBypass());
  s = status();
  EXPECT_EQ(s["bypassCount"], 2);
  EXPECT_TRUE(s.contains("lastBypassAt"));

  ASSERT_TRUE(app_->DemoBlocked());
  ASSERT_TRUE(app_->DemoBlocked());
  EXPECT_EQ(status()["blockedToday"], 2);
}

TEST_F(Demo, NoteUninstallSendsNothingAndRemoveProgramRefuses) {
  ASSERT_TRUE(install({{"termDays", 7}}));
  app_->NoteUninstall();
  EXPECT_EQ(status()["uninstallTries"], 0);
  const base::Status st = app_->RemoveProgram();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "demo mode");
}

TEST(DemoPort, ASecondDemoOnTheSamePortDoesNotStart) {
  auto first = demoBackend::New(0, "listed.example\n");
  ASSERT_TRUE(first) << first.error().Text();
  const int port = (*first)->Port();
  auto second = demoBackend::New(port, "listed.example\n");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().starts_with("demo port " + std::to_string(port) +
                                                " is busy (is another demo window open?): "))
      << second.error().Text();
  std::filesystem::remove_all((*first)->Dir());
}

TEST(DemoPort, TheSettingsLiveInAFreshTemporaryFolder) {
  auto d = demoBackend::New(0, "listed.example\n");
  ASSERT_TRUE(d) << d.error().Text();
  const std::filesystem::path dir = (*d)->Dir();
  EXPECT_TRUE(dir.filename().string().starts_with("hushgate-demo"));
  EXPECT_EQ(dir.parent_path(), std::filesystem::temp_directory_path());
  EXPECT_EQ((*d)->Store().Path(), (dir / "state.json").string());
  ASSERT_TRUE((*d)->Install(InstallOpts{.TermDays = 1}));
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hushgate::ui
