// The sites kept across installs: the file's rules, and SaveSites, SavedSites and ForgetSite
// of App against the demo's real control API (and with the service down).
#include "ui/saved.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakewin/pc.h"
#include "http/server.h"
#include "os/files.h"
#include "support/diskfile/diskfile.h"
#include "ui/app.h"

namespace hushgate::ui {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

Strings numbered(std::string_view stem, int n) {
  Strings out;
  for (int i = 0; i < n; ++i) {
    out.push_back(fmt::format("{}{}.test", stem, i));
  }
  return out;
}

TEST(SavedFile, LinesAreTrimmedAndEmptyOnesDropped) {
  EXPECT_EQ(ParseSaved("  a.test \n\n\t\r\nb.test\r\n   \nc.test"),
            (Strings{"a.test", "b.test", "c.test"}));
  EXPECT_EQ(ParseSaved(""), Strings{});
  // At most 500 lines are taken.
  std::string many;
  for (const std::string& s : numbered("s", 600)) {
    many += s + "\n";
  }
  EXPECT_EQ(ParseSaved(many).size(), MaxSaved);
}

TEST(SavedFile, MergeKeepsTheSavedFirstAndFillsUpTo500) {
  const Strings saved = numbered("old", 480);
  Strings current = numbered("NEW", 30);
  current.insert(current.begin(), " OLD3.test ");  // already saved, in another case
  const Strings merged = MergeSaved(saved, current);
  ASSERT_EQ(merged.size(), 500u);
  EXPECT_EQ(Strings(merged.begin(), merged.begin() + 480), saved);
  EXPECT_EQ(merged[480], "new0.test");
  EXPECT_EQ(merged[499], "new19.test");
}

TEST(SavedFile, AFileCutAtTheByteLimitLosesOnlyItsPartialLine) {
  const fs::path f = fs::temp_directory_path() / fmt::format("hushgate-saved-{}", ::getpid());
  std::string text;
  while (text.size() < MaxSavedBytes * 2) {
    text += std::string(300, 'x') + ".test\n";
  }
  std::ofstream(f, std::ios::binary) << text;
  const Strings got = ReadSaved(*os::NewFiles(), f.string());
  fs::remove(f);
  ASSERT_FALSE(got.empty());
  for (const std::string& s : got) {
    EXPECT_EQ(s.size(), 305u);
  }
}

// A demo App (the real control API in the window) over a simulated PC's user folders.
class SavedSites : public testing::Test {
 protected:
  void SetUp() override {
    roaming = pc.Root() / "Users" / "o'brien" / "AppData" / "Roaming";
    fs::create_directories(roaming);
    pc.SetEnv("APPDATA", roaming.string());
    app_ = make(true);
  }
  void TearDown() override {
    if (app_ && app_->Demo()) {
      const std::string dir = app_->DemoDir();
      app_.reset();
      fs::remove_all(dir);
    }
  }
  std::unique_ptr<App> make(bool demo, int port = service::APIPort) {
    AppOptions o;
    o.Demo = demo;
    o.DemoPort = 0;
    o.Port = port;
    o.DemoList = "listed.example\n";
    o.DemoInstallWait = 0s;
    o.Sys = &pc.System();
    auto a = NewApp(std::move(o));
    EXPECT_TRUE(a) << a.error().Text();
    return std::move(*a);
  }
  fs::path file(std::string_view folder = SavedFolder) const {
    return roaming / folder / "saved-sites-demo.txt";
  }

  fakewin::PC pc;
  fs::path roaming;
  std::unique_ptr<App> app_;
};

TEST_F(SavedSites, SaveAddsTheCurrentSitesAndForgetRefusesAnActiveOne) {
  pc.WriteFile(file(), "kept.test\n");
  ASSERT_TRUE(app_->Install(InstallOpts{.TermDays = 7}));
  auto added = app_->AddSite("https://My-Weak-Spot.test/page", false);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ((*added)["added"], true);
  ASSERT_TRUE(app_->SaveSites());
  EXPECT_EQ(ReadAll(file()), "kept.test\nmy-weak-spot.test\n");
  EXPECT_EQ(app_->SavedSites(), (Strings{"kept.test", "my-weak-spot.test"}));

  const base::Status active = app_->ForgetSite(" MY-WEAK-SPOT.test ");
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().Code(), "app.site_active");
  ASSERT_TRUE(app_->ForgetSite("KEPT.test"));
  EXPECT_EQ(ReadAll(file()), "my-weak-spot.test\n");
}

TEST_F(SavedSites, NothingToKeepDeletesTheFile) {
  pc.WriteFile(file(), "  \n\n");
  ASSERT_TRUE(app_->SaveSites());
  EXPECT_FALSE(fs::exists(file()));
  // And a missing file is no error.
  ASSERT_TRUE(app_->SaveSites());
}

TEST_F(SavedSites, WithTheServiceDownForgetStillDeletesTheLineAndSaveChangesNothing) {
  auto listen = http::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(listen);
  const int closed = (*listen)->Port();
  (*listen)->Stop();
  auto down = make(false, closed);
  const fs::path real = roaming / SavedFolder / "saved-sites.txt";
  pc.WriteFile(real, "a.test\nb.test\n");
  const base::Status save = down->SaveSites();
  ASSERT_FALSE(save);
  EXPECT_TRUE(save.error().Text().starts_with("[[app.service_down|")) << save.error().Text();
  EXPECT_EQ(ReadAll(real), "a.test\nb.test\n");
  ASSERT_TRUE(down->ForgetSite("a.test"));
  EXPECT_EQ(ReadAll(real), "b.test\n");
}

TEST_F(SavedSites, AFileOnlyInTheOlderFolderIsMovedAtFirstUse) {
  pc.WriteFile(file(OldSavedFolder), "old.test\n");
  EXPECT_EQ(app_->SavedSites(), Strings{"old.test"});
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(file(OldSavedFolder)));
  // Without the roaming folder nothing is read and nothing fails.
  pc.SetEnv("APPDATA", "");
  EXPECT_EQ(app_->SavedSites(), Strings{});
  EXPECT_FALSE(app_->SaveSites());
}

}  // namespace
}  // namespace hushgate::ui
