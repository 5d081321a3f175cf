// The remove-files command on the simulated Windows: the relaunch with administrator rights,
// the result file the window reads, and the setup folder removed after it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/hushgate/elevation.h"
#include "fakewin/pc.h"
#include "os/errors.h"
#include "support/diskfile/diskfile.h"
#include "winsys/internal/entries.h"
#include "winsys/paths.h"

namespace hushgate::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using Strings = std::vector<std::string>;

// A PC with the program files but protection off, a setup folder in the temporary folder,
// and the command's console.
class RemoveFilesTest : public ::testing::Test {
 protected:
  RemoveFilesTest() : p(winsys::DefaultPaths(pc.System().Proc)) {
    pc.SetElevated(true);
    pc.WriteFile(p.Exe, "MZ");
    pc.WriteFile(p.UIExe, "MZ");
    pc.SetEnv("TMP", (pc.Root() / "Temp").string());
    setup = pc.Root() / "Temp" / "hushgate-setup-1";
    fs::create_directories(setup);
    out = open_memstream(&outBuf, &outLen);
    in = fmemopen(enter, 1, "r");
    env.Out = out;
    env.In = in;
  }
  ~RemoveFilesTest() override {
    std::fclose(out);
    std::free(outBuf);
    std::fclose(in);
  }
  base::Status run(std::vector<std::string> args) { return cmdRemoveFiles(pc.System(), args, env); }
  std::string printed() {
    std::fflush(out);
    return std::string(outBuf, outLen);
  }
  std::string result() const { return (setup / "result.txt").string(); }

  fakewin::PC pc;
  winsys::Paths p;
  fs::path setup;
  char* outBuf = nullptr;
  std::size_t outLen = 0;
  char enter[1] = {'\n'};
  std::FILE* out = nullptr;
  std::FILE* in = nullptr;
  ConsoleEnv env;
};

TEST_F(RemoveFilesTest, WritesOKAndRemovesTheProgramAndTheSetupFolderLater) {
  const base::Status st = run({"-result", result(), "-elevated"});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadAll(result()), "OK");
  EXPECT_EQ(printed(), "Removing the program\n");  // no pause with a result file
  const auto started = pc.DetachedStarts();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[1].CommandLine.find("hushgate-setup-1"), std::string::npos);
  pc.FinishDetached();
  EXPECT_FALSE(fs::exists(p.InstallDir));
  EXPECT_FALSE(fs::exists(setup));
}

TEST_F(RemoveFilesTest, TurnedOnWritesTheRefusalAndChangesNothing) {
  ASSERT_TRUE(winsys::createService(pc.System(), p.Exe));
  pc.ClearCommands();
  const base::Status st = run({"-result", result()});
  ASSERT_FALSE(st);
  const std::string refusal =
      "Hushgate is turned on; it can only be removed from the app, and the lock rules apply";
  EXPECT_EQ(st.error().Text(), refusal);
  EXPECT_EQ(ReadAll(result()), refusal);
  EXPECT_TRUE(pc.Commands().empty());
  // Only the setup folder's removal was started.
  ASSERT_EQ(pc.DetachedStarts().size(), 1u);
  pc.FinishDetached();
  EXPECT_TRUE(fs::exists(p.Exe));
}

TEST_F(RemoveFilesTest, StartedElevatedWithoutAResultFileWaitsForEnter) {
  ASSERT_TRUE(run({"-elevated"}));
  EXPECT_EQ(printed(), "Removing the program\n\nPress Enter to close this window...");
}

TEST_F(RemoveFilesTest, WithoutAdministratorRightsItStartsItselfElevated) {
  pc.SetElevated(false);
  pc.OnRunElevated([](std::span<const std::string>) -> base::Result<int> { return 0; });
  ASSERT_TRUE(run({"-result", result()}));
  EXPECT_EQ(printed(), "Asking Windows for administrator rights...\n");
  EXPECT_EQ(pc.ElevatedRuns(),
            (std::vector<Strings>{{"remove-files", "-result", result(), "-elevated"}}));
  EXPECT_FALSE(fs::exists(result()));
  EXPECT_TRUE(fs::exists(p.Exe));
}

// Started without administrator rights, the command ends as soon as the elevated copy was
// started: what that copy meets later (here its failure, exit status 1) is reported in its own
// window and result file, not by waiting for it.
TEST_F(RemoveFilesTest, WithoutAdministratorRightsItEndsOnceTheElevatedCopyStarted) {
  pc.SetElevated(false);
  pc.OnRunElevated([](std::span<const std::string>) -> base::Result<int> { return 1; });
  EXPECT_TRUE(run({}));
  EXPECT_EQ(pc.ElevatedRuns().size(), 1u);
  // Declining the elevation prompt is still the command's error.
  pc.OnRunElevated([](std::span<const std::string>) -> base::Result<int> {
    return base::Fail(base::WrapAs(base::Error(os::ErrAccessDenied),
                                   "start elevated: The operation was canceled by the user."));
  });
  const base::Status declined = run({});
  ASSERT_FALSE(declined);
  EXPECT_TRUE(base::Is(declined.error(), os::ErrAccessDenied));
}

TEST_F(RemoveFilesTest, AnUnknownOptionIsAnError) {
  EXPECT_FALSE(run({"-now"}));
  EXPECT_TRUE(pc.DetachedStarts().empty());
}

}  // namespace
}  // namespace hushgate::cmd
