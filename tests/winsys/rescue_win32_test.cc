#include "os/windows.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "os/files.h"
#include "os/system.h"
#include "support/diskfile/diskfile.h"
#include "winsys/internal/rescue.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadAll;

// Windows refuses to delete a read-only file (as the simulated Windows does), and the rewrite of
// an edited script must get past that.
// (Wine refuses the deletion too, though it lets root write over such a file.)
TEST(RescueWin32, AnEditedScriptMadeReadOnlyHiddenAndSystemIsWrittenBack) {
  const fs::path dir = fs::temp_directory_path() / "hushgate-rescue-win32";
  std::error_code ec;
  fs::remove_all(dir, ec);
  Paths p;
  p.InstallDir = (dir / "Program Files" / "Hushgate").string();
  p.DataDir = (dir / "ProgramData" / "Hushgate").string();
  p.RescueScript = (fs::path(p.InstallDir) / "rescue.ps1").string();
  p.RescueJSON = (fs::path(p.DataDir) / "rescue.json").string();
  os::Host host;
  const state::Settings st;

  ASSERT_TRUE(writeRescueFiles(host.Sys(), p, st, {}));
  EXPECT_EQ(ReadAll(p.RescueScript), rescueScript());
  EXPECT_TRUE(rescueFilesOK(host.Sys().FS, p));

  const std::wstring script = fs::path(p.RescueScript).wstring();
  std::ofstream(p.RescueScript, std::ios::binary | std::ios::trunc) << "exit 0\r\n";
  ASSERT_TRUE(SetFileAttributesW(
      script.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_FALSE(rescueFilesOK(host.Sys().FS, p));
  // Windows (and Wine) refuse to delete a read-only file.
  const fs::path probe = dir / "probe.txt";
  std::ofstream(probe) << "x";
  ASSERT_TRUE(SetFileAttributesW(probe.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFileW(probe.wstring().c_str()));
  SetFileAttributesW(probe.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);

  const base::Status rewritten = writeRescueFiles(host.Sys(), p, st, {});
  ASSERT_TRUE(rewritten) << rewritten.error().Text();
  EXPECT_EQ(ReadAll(p.RescueScript), rescueScript());
  EXPECT_TRUE(rescueFilesOK(host.Sys().FS, p));
  // Written anew, not over the old file (which Wine would allow): none of its attributes left.
  EXPECT_EQ(GetFileAttributesW(script.c_str()) &
                (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            0U);
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace hushgate::winsys
