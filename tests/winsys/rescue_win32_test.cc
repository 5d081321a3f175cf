#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "os/files.h"
#include "os/system.h"
#include "winsys/internal/rescue.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// wine_get_version is Wine's own export of ntdll.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The simulated Windows deletes files outside the platform boundary and so cannot refuse to
// delete a read-only one; Windows does, and the rewrite of an edited script must get past that.
TEST(RescueWin32, AnEditedScriptMadeReadOnlyHiddenAndSystemIsWrittenBack) {
  const fs::path dir = fs::temp_directory_path() / "hushgate-rescue-win32";
  fs::remove_all(dir);
  Paths p;
  p.InstallDir = (dir / "Program Files" / "Hushgate").string();
  p.DataDir = (dir / "ProgramData" / "Hushgate").string();
  p.RescueScript = (fs::path(p.InstallDir) / "rescue.ps1").string();
  p.RescueJSON = (fs::path(p.DataDir) / "rescue.json").string();
  os::Host host;
  const state::Settings st;

  ASSERT_TRUE(writeRescueFiles(host.Sys(), p, st, false));
  EXPECT_EQ(readAll(p.RescueScript), rescueScript());
  EXPECT_TRUE(rescueFilesOK(p));

  const std::wstring script = fs::path(p.RescueScript).wstring();
  std::ofstream(p.RescueScript, std::ios::binary | std::ios::trunc) << "exit 0\r\n";
  ASSERT_TRUE(SetFileAttributesW(
      script.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_FALSE(rescueFilesOK(p));
  // Wine run as root deletes read-only files; Windows refuses.
  if (!underWine()) {
    const fs::path probe = dir / "probe.txt";
    std::ofstream(probe) << "x";
    ASSERT_TRUE(SetFileAttributesW(probe.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFileW(probe.wstring().c_str()));
    SetFileAttributesW(probe.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  }

  const base::Status rewritten = writeRescueFiles(host.Sys(), p, st, false);
  ASSERT_TRUE(rewritten) << rewritten.error().Text();
  EXPECT_EQ(readAll(p.RescueScript), rescueScript());
  EXPECT_TRUE(rescueFilesOK(p));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hushgate::winsys
