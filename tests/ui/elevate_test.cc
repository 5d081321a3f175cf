// The window's elevated run: the script read back by the simulated Windows' own PowerShell
// literal reader and the command line split as Windows programs split it, so that every
// value arrives unchanged; and what a result file's content means.
#include "ui/elevate.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakewin/ps.h"
#include "os/files.h"
#include "ui/app.h"
#include "ui/elevate_testing.h"
#include "winsys/paths.h"

namespace hushgate::ui {
namespace {

namespace fs = std::filesystem;

TEST(ElevationScript, EveryValueArrivesUnchangedWhateverTheUserFolderHolds) {
  // A user folder with a single and a double quote, a blank, %, $ and a backtick; a folder
  // ending in a backslash before a quote would also be taken apart without the escapes.
  const std::string home = "C:\\Users\\O'Brien \"Bob\" 100% $HOME `n";
  const std::string exe = home + "\\Downloads\\setup\\HushgateService.exe";
  const std::string config = home + "\\AppData\\Local\\Temp\\hushgate-setupab\\options.json";
  const std::string odd = "C:\\odd\\\\\"tail\\";
  const std::vector<ElevatedArg> args = {
      {"install"}, {"-config"}, {config, true}, {"-result"}, {odd, true}};
  const std::string script = ElevationScript(exe, args);

  auto run = ReadElevationScript(script);
  ASSERT_TRUE(run) << script;
  EXPECT_EQ(run->Exe, exe);
  EXPECT_EQ(run->Args,
            (std::vector<std::string>{"install", "-config", config, "-result", odd}));
}

TEST(ElevationScript, APlainPathIsDoubleQuotedInsideItsLiteral) {
  const std::vector<ElevatedArg> args = {{"remove-files"}, {"-result"}, {"C:\\a b\\result.txt", true}};
  EXPECT_EQ(ElevationScript("C:\\P\\HushgateService.exe", args),
            "try { Start-Process -FilePath 'C:\\P\\HushgateService.exe' -ArgumentList "
            "'remove-files','-result','\"C:\\a b\\result.txt\"' -Verb RunAs -WindowStyle Hidden "
            "-Wait -ErrorAction Stop } catch { exit 3 }");
}

TEST(ResultFile, TheContentDecides) {
  const base::Error cancelled(ErrInstallCancelled);
  struct Case {
    std::string name;
    base::Result<std::string> content;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"missing", base::Fail(base::Error("no file")), false, "The installation was cancelled"},
      {"OK with a line feed", std::string("OK\n"), true, ""},
      {"OK among blanks", std::string(" \r\n OK \t"), true, ""},
      {"wire form", std::string("[[lock.no_option|]] choose a time\n"), false,
       "[[lock.no_option|]] choose a time"},
      {"plain text", std::string("  already installed\r\n"), false, "already installed"},
      {"more than OK", std::string("OK, but"), false, "OK, but"},
      {"empty", std::string(""), false, ""},
      {"oversize", std::string(MaxResultFile + 1, 'O'), false,
       std::string(ErrResultTooLarge.Text())},
  };
  for (const Case& c : cases) {
    const base::Status st = ResultOutcome(c.content, cancelled);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Text(), c.text) << c.name;
    }
  }
  // Cancelled stays the coded message.
  EXPECT_EQ(ResultOutcome(base::Fail(base::Error("x")), cancelled).error().Code(),
            "app.install_cancelled");
}

TEST(ResultFile, AtMostOneByteOverTheLimitIsRead) {
  const fs::path f = fs::temp_directory_path() / fmt::format("hushgate-result-{}", ::getpid());
  std::ofstream(f, std::ios::binary) << std::string(MaxResultFile * 4, 'x');
  auto files = os::NewFiles();
  auto r = ReadBounded(*files, f.string(), MaxResultFile);
  fs::remove(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), MaxResultFile + 1);
  EXPECT_FALSE(ReadBounded(*files, (fs::temp_directory_path() / "hushgate-no-such-file").string(), 10));
}

TEST(WorkFolder, FreshEachTimeAndRemovedWithItsContent) {
  const std::string parent = fs::temp_directory_path().string();
  auto files = os::NewFiles();
  auto a = MakeWorkFolder(*files, parent);
  auto b = MakeWorkFolder(*files, parent);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("hushgate-setup"));
  ASSERT_TRUE(writeOwnerOnly(*files, *a + "/options.json", "{\"partnerPassword\":\"x\"}"));
  EXPECT_EQ(fs::status(*a + "/options.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  RemoveFolder(*files, *a);
  RemoveFolder(*files, *b);
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_FALSE(fs::exists(*b));
}

TEST(ForgetCommand, QuotedFoldersOnlyAndNothingWhenCmdWouldReadAName) {
  const std::string ui = "C:\\Program Files\\Hushgate\\Hushgate.exe";
  const std::string roaming = "C:\\Users\\a b & c\\Roaming";
  const std::string local = "C:\\Users\\a b & c\\Local";
  auto line = ForgetCommand(ui, roaming, local);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("cmd.exe /d /q /c for /l %i in (1,1,150) do @("));
  const auto in = [](std::string_view base, std::string_view name) {
    return "\"" + winsys::JoinPath(base, {name}) + "\"";
  };
  for (const std::string& want :
       {"if not exist \"" + ui + "\"", "rmdir /s /q " + in(roaming, "Hushgate"),
        "rmdir /s /q " + in(roaming, "Durudaz"), "rmdir /s /q " + in(roaming, "Hushgate.exe"),
        "rmdir /s /q " + in(local, "Hushgate"), "if not exist " + in(roaming, "Hushgate.exe") + " exit",
        std::string("ping -n 3 127.0.0.1")}) {
    EXPECT_NE(line->find(want), std::string::npos) << want << " in " << *line;
  }
  EXPECT_FALSE(ForgetCommand(ui, "C:\\Users\\100%\\Roaming", local));
  EXPECT_FALSE(ForgetCommand(ui, "C:\\Users\\a\"b\\Roaming", local));
  EXPECT_FALSE(ForgetCommand(ui, "", local));
}

}  // namespace
}  // namespace hushgate::ui
