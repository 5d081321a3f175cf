// The install command's contract on the simulated Windows: the options file (read, then
// deleted whatever it held), the result file (exactly "OK", or the wire text of the error),
// the relaunch with administrator rights, and the development options of test builds only.
#include "cmd/hushgate/install_cmd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/diskfile/diskfile.h"
#include "fakewin/pc.h"
#include "fakewin/snapshot.h"
#include "msg/msg.h"
#include "winsys/adapters.h"
#include "winsys/install_pc.h"
#include "winsys/paths.h"
#include "winsys/store.h"

namespace hushgate::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;

// A simulated PC ready for an install, the setup folder the window would make (outside the
// simulated root, as the user's temporary folder is), and the command's console.
class InstallCommandTest : public ::testing::Test {
 protected:
  InstallCommandTest() : p(winsys::DefaultPaths(pc.System().Proc)) {
    pc.SetElevated(true);
    pc.AddAdapter({.Name = "Ethernet",
                   .InterfaceGuid = "{0A0B0C0D-0000-4000-8000-000000000001}",
                   .InterfaceDescription = "NIC"});
    winsys::fixture::FullPassAtServiceStart(pc, p);
    env.Hooks = winsys::fixture::QuickInstallHooks(pc);
    setup = fs::temp_directory_path() / fmt::format("hushgate-setup-cmd-{}", ::getpid());
    fs::create_directories(setup);
    out = open_memstream(&outBuf, &outLen);
    in = fmemopen(enter, 1, "r");
    env.Out = out;
    env.In = in;
  }
  ~InstallCommandTest() override {
    std::fclose(out);
    std::free(outBuf);
    std::fclose(in);
    std::error_code ec;
    fs::remove_all(setup, ec);
  }

  base::Status run(std::vector<std::string> args) { return cmdInstall(pc.System(), args, env); }
  std::string printed() {
    std::fflush(out);
    return std::string(outBuf, outLen);
  }
  std::string configFile(std::string_view json) {
    const fs::path f = setup / "options.json";
    std::ofstream(f, std::ios::binary) << json;
    return f.string();
  }
  std::string resultFile() const { return (setup / "result.txt").string(); }
  state::Settings settings() {
    auto s = winsys::NewStore(p, pc.System())->Get().Load();
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : state::Settings{};
  }

  fakewin::PC pc;
  const winsys::Paths p;
  InstallCommandEnv env;
  fs::path setup;
  char* outBuf = nullptr;
  std::size_t outLen = 0;
  std::FILE* out = nullptr;
  char enter[2] = "\n";
  std::FILE* in = nullptr;
};

TEST_F(InstallCommandTest, InvalidOptionsFileIsDeletedAndNoResultIsWritten) {
  const std::string config = configFile(R"({"termDays": 7, "partnerPassword": "hunter2",)");
  const fakewin::Snapshot before = fakewin::Snap(pc);
  const base::Status st = run({"-config", config, "-result", resultFile(), "-elevated"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrBadJSON)) << st.error().Text();
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(resultFile()));
  EXPECT_EQ(fakewin::Differences(before, fakewin::Snap(pc)), std::vector<std::string>{});
}

TEST_F(InstallCommandTest, OptionsFileOfAReleaseBuildInstallsTheDaysLockAndWritesOK) {
  env.IsTestBuild = false;
  const base::Time now = pc.Now();
  const std::string config = configFile(
      R"({"termDays": 7, "termMinutes": 5, "dev": true, "sites": ["my-weak-spot.test"],
          "unknownKey": [1, 2]})");
  const base::Status st = run({"-config", config, "-result", resultFile()});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(ReadAll(resultFile()), "OK");
  const state::Settings s = settings();
  EXPECT_FALSE(s.Dev);
  ASSERT_TRUE(s.Lock);
  EXPECT_EQ(s.Lock->TermEndsAt, now.Add(std::chrono::hours(24 * 7)));
  EXPECT_EQ(s.Lock->TermMinutes, 7 * 24 * 60);  // not the file's 5
  ASSERT_EQ(s.UserBlocks.size(), 1u);
  EXPECT_EQ(s.UserBlocks[0].Domain, "my-weak-spot.test");
  EXPECT_TRUE(printed().ends_with("\nInstalled. Your DNS now goes through the filter.\n"))
      << printed();
}

TEST_F(InstallCommandTest, ResultFileHoldsTheWireTextOfTheError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"coded lock error", {}, "[[lock.no_option|]] "},
      {"plain error", {"-term-days", "7"}, "already installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want == "already installed") {
      ASSERT_TRUE(run({"-term-days", "7"}));  // protection is on from here
    }
    const fakewin::Snapshot before = fakewin::Snap(pc);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-result", resultFile(), "-elevated"});
    const base::Status st = run(args);
    ASSERT_FALSE(st);
    const std::string result = ReadAll(resultFile());
    EXPECT_EQ(result, msg::WireText(st.error()));
    EXPECT_TRUE(result.starts_with(c.want)) << result;
    EXPECT_FALSE(result.ends_with("\n"));
    EXPECT_EQ(fakewin::Differences(before, fakewin::Snap(pc)), std::vector<std::string>{});
    // An elevated window waits for Enter before it closes.
    EXPECT_TRUE(printed().ends_with("\nPress Enter to close this window...")) << printed();
  }
}

TEST_F(InstallCommandTest, DevelopmentOptionsExistInTestBuildsOnly) {
  env.IsTestBuild = false;
  const base::Status release = run({"-term-days", "7", "-term-minutes", "5"});
  ASSERT_FALSE(release);
  EXPECT_FALSE(pc.Service("HushgateSvc"));

  env.IsTestBuild = true;
  const base::Status test = run({"-dev"});
  ASSERT_TRUE(test) << test.error().Text();
  EXPECT_TRUE(settings().Dev);
}

TEST_F(InstallCommandTest, WithoutAdministratorRightsItStartsItselfElevated) {
  pc.SetElevated(false);
  const std::string config = configFile(R"({"termDays": 7})");
  pc.OnRunElevated([&](std::span<const std::string>) -> base::Result<int> {
    EXPECT_TRUE(fs::exists(config)) << "the elevated copy reads the options file";
    return 1;
  });
  const base::Status st = run({"-config", config, "-result", resultFile()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the elevated install ended with exit status 1");
  EXPECT_EQ(printed(), "Asking Windows for administrator rights...\n");
  EXPECT_EQ(pc.ElevatedRuns(),
            (std::vector<std::vector<std::string>>{
                {"install", "-config", config, "-result", resultFile(), "-elevated"}}));
  // Whatever the elevated copy did, the options file does not outlive the command.
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(pc.Service("HushgateSvc"));
}

}  // namespace
}  // namespace hushgate::cmd
