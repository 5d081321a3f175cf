// Turning protection on and taking the program off from the window, end to end on the
// simulated Windows: App's real Install and RemoveProgram, the elevation script read back by
// the simulated PowerShell (standing where the run-as prompt is), and the service program's
// real install and remove-files commands run with what that script would start.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/hushgate/elevation.h"
#include "cmd/hushgate/install_cmd.h"
#include "fakewin/pc.h"
#include "ui/app.h"
#include "ui/elevate_testing.h"
#include "ui/saved.h"
#include "winsys/install_pc.h"
#include "winsys/paths.h"
#include "winsys/store.h"

namespace hushgate::ui {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A simulated PC where a user with an awkward name has downloaded the setup folder: the
// window program and the service program side by side.
class WindowRoad : public testing::Test {
 protected:
  WindowRoad() : p(winsys::DefaultPaths(pc.System().Proc)) {
    // (A per cent sign is left out here: cmd.exe would read it, so the per-user clean-up is
    // then not started at all; see ForgetCommand's test.)
    const fs::path user = pc.Root() / "Users" / "O'Brien $x `y";
    setup = user / "Downloads" / "hushgate setup";
    temp = user / "AppData" / "Local" / "Temp";
    roaming = user / "AppData" / "Roaming";
    fs::create_directories(temp);
    fs::create_directories(roaming);
    pc.SetEnv("TEMP", temp.string());
    pc.SetEnv("APPDATA", roaming.string());
    pc.SetEnv("LOCALAPPDATA", (user / "AppData" / "Local").string());
    pc.WriteFile(setup / "Hushgate.exe", "MZ");
    pc.WriteFile(setup / "HushgateService.exe", "MZ");
    pc.SetExePath((setup / "Hushgate.exe").string());
    pc.AddAdapter({.Name = "Ethernet",
                   .InterfaceGuid = "{0A0B0C0D-0000-4000-8000-000000000001}",
                   .InterfaceDescription = "NIC"});
    winsys::fixture::FullPassAtServiceStart(pc, p);
    installEnv.Hooks = winsys::fixture::QuickInstallHooks(pc);
    console = open_memstream(&consoleBuf, &consoleLen);
    enter = fmemopen(enterBuf, 1, "r");
    installEnv.Out = console;
    installEnv.In = enter;
    // The elevation prompt: the script's program and arguments, as Windows would start them,
    // run with administrator rights; declined, the script's catch block ends it with 3.
    pc.AddScriptForm([this](std::string_view script) -> std::optional<os::Exit> {
      auto run = ReadElevationScript(script);
      if (!run) {
        return std::nullopt;
      }
      runs.push_back(*run);
      if (decline) {
        return os::Exit{3, ""};
      }
      EXPECT_EQ(run->Exe, (setup / "HushgateService.exe").string());
      EXPECT_FALSE(run->Args.empty());
      const Strings rest(run->Args.begin() + 1, run->Args.end());
      pc.SetElevated(true);
      if (run->Args[0] == "install") {
        (void)cmd::cmdInstall(pc.System(), rest, installEnv);
      } else if (run->Args[0] == "remove-files") {
        (void)cmd::cmdRemoveFiles(pc.System(), rest, cmd::ConsoleEnv{console, enter});
      } else {
        ADD_FAILURE() << "elevated " << run->Args[0];
      }
      pc.SetElevated(false);
      return os::Exit{0, ""};
    });
    // The taskbar clean-up: recorded, nothing pinned here.
    pc.AddScriptForm([this](std::string_view script) -> std::optional<os::Exit> {
      if (!script.starts_with("$exe = ")) {
        return std::nullopt;
      }
      unpins.emplace_back(script);
      return os::Exit{0, ""};
    });
    AppOptions o;
    o.Paths = p;
    o.Sys = &pc.System();
    o.Host.ServiceExists = [this](std::string_view name) { return pc.Service(name).has_value(); };
    auto a = NewApp(std::move(o));
    EXPECT_TRUE(a);
    app = std::move(*a);
  }
  ~WindowRoad() override {
    std::fclose(console);
    std::free(consoleBuf);
    std::fclose(enter);
  }

  std::string printed() {
    std::fflush(console);
    return std::string(consoleBuf, consoleLen);
  }
  state::Settings settings() {
    auto s = winsys::NewStore(p, pc.System())->Get().Load();
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : state::Settings{};
  }
  // No working folder is left in the temporary folder.
  void expectNoWorkFolder() {
    for (const auto& e : fs::directory_iterator(temp)) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }

  fakewin::PC pc;
  const winsys::Paths p;
  fs::path setup, temp, roaming;
  cmd::InstallCommandEnv installEnv;
  char* consoleBuf = nullptr;
  std::size_t consoleLen = 0;
  std::FILE* console = nullptr;
  char enterBuf[2] = "\n";
  std::FILE* enter = nullptr;
  bool decline = false;
  std::vector<ElevatedRun> runs;
  Strings unpins;
  std::unique_ptr<App> app;
};

TEST_F(WindowRoad, TurnOnWithASevenDayLockAndTwoSavedSites) {
  pc.WriteFile(roaming / SavedFolder / "saved-sites.txt", "my-weak-spot.test\n other-one.test \n");
  const Strings saved = app->SavedSites();
  ASSERT_EQ(saved, (Strings{"my-weak-spot.test", "other-one.test"}));
  const auto done = app->Call("Install", nlohmann::json::array({nlohmann::json{
                                             {"termDays", 7},
                                             {"partnerPassword", ""},
                                             {"delayHours", 0},
                                             // Kept only in a -dev window.
                                             {"termMinutes", 10},
                                             {"dev", true},
                                             {"sites", saved},
                                         }}));
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].Args.size(), 5u);
  EXPECT_EQ(runs[0].Args[0], "install");
  EXPECT_EQ(runs[0].Args[1], "-config");
  EXPECT_TRUE(runs[0].Args[2].starts_with(temp.string() + "/hushgate-setup")) << runs[0].Args[2];
  EXPECT_EQ(runs[0].Args[3], "-result");

  EXPECT_EQ(winsys::Verify(pc.System()), Strings{});
  const state::Settings s = settings();
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Dev);
  ASSERT_TRUE(s.Lock);
  EXPECT_EQ(s.Lock->TermMinutes, 7 * 24 * 60);
  Strings blocked;
  for (const state::UserBlock& b : s.UserBlocks) {
    blocked.push_back(b.Domain);
  }
  EXPECT_EQ(blocked, (Strings{"my-weak-spot.test", "other-one.test"}));
  // The options file (with the partner password) and its folder are gone.
  expectNoWorkFolder();

  // With protection on, taking the program off is refused by the service program itself.
  runs.clear();
  const base::Status refused = app->RemoveProgram();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Hushgate is turned on; it can only be removed"))
      << refused.error().Text();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Args[0], "remove-files");
  EXPECT_TRUE(fs::exists(p.Exe));
  EXPECT_TRUE(settings().Installed);
  expectNoWorkFolder();
}

TEST_F(WindowRoad, ADeclinedPromptInstallsNothing) {
  decline = true;
  const base::Status st = app->Install(InstallOpts{.TermDays = 7});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), "app.install_cancelled");
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_FALSE(pc.Service("HushgateSvc"));
  EXPECT_FALSE(fs::exists(p.Exe));
  expectNoWorkFolder();
}

TEST_F(WindowRoad, WithoutTheServiceProgramBesideTheWindowNothingStarts) {
  fs::remove(setup / "HushgateService.exe");
  const base::Status st = app->Install(InstallOpts{.TermDays = 7});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), "app.exe_missing");
  EXPECT_TRUE(runs.empty());
  expectNoWorkFolder();
}

TEST_F(WindowRoad, RemoveProgramOnAnIdleInstallTakesTheProgramOffAndSchedulesTheCleanUp) {
  pc.WriteFile(p.Exe, "MZ");
  pc.WriteFile(p.UIExe, "MZ");
  const base::Status removed = app->RemoveProgram();
  ASSERT_TRUE(removed) << removed.error().Text() << "\n" << printed();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Args[0], "remove-files");
  // The pins went first, given the window program's installed path.
  ASSERT_EQ(unpins.size(), 1u);
  EXPECT_NE(unpins[0].find("$exe = '" + p.UIExe + "'; $dir = ''"), std::string::npos)
      << unpins[0];
  // The per-user clean-up waits for the window program to go, detached.
  bool forget = false;
  for (const fakewin::Detached& d : pc.DetachedStarts()) {
    if (d.CommandLine.find("Hushgate.exe\" exit") != std::string::npos) {
      forget = true;
      EXPECT_TRUE(d.Path.ends_with("cmd.exe")) << d.Path;
      EXPECT_NE(d.CommandLine.find(roaming.string() + "/Durudaz"), std::string::npos)
          << d.CommandLine;
    }
  }
  EXPECT_TRUE(forget);
  expectNoWorkFolder();
  // The program folder goes in the service program's own clean-up, the saved sites in the
  // window's.
  pc.WriteFile(roaming / SavedFolder / "saved-sites.txt", "a.test\n");
  pc.FinishDetached();
  EXPECT_FALSE(fs::exists(p.Exe));
  EXPECT_FALSE(fs::exists(p.UIExe));
  EXPECT_FALSE(fs::exists(roaming / SavedFolder));

  // Declined: the plain cancelled text.
  decline = true;
  const base::Status st = app->RemoveProgram();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "The removal was cancelled");
  EXPECT_EQ(st.error().Code(), "");
}

}  // namespace
}  // namespace hushgate::ui
