// The swap of a program update on Windows' own file layer, with the program really running:
// Windows lets a running program's file be renamed, not deleted or written over, and that is
// what the swap relies on.
#include "os/windows.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/files.h"
#include "selfupdate/selfupdate.h"
#include "support/diskfile/diskfile.h"

namespace hushgate::selfupdate {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadAll;

// A copy of this test program, started so that it waits until its standard input ends.
class Running {
 public:
  explicit Running(const fs::path& exe) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd_, &sa, 0)) {
      return;
    }
    SetHandleInformation(writeEnd_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = readEnd;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + exe.wstring() + L"\" --gtest_filter=UpdateWin32Child.Waits";
    SetEnvironmentVariableW(L"HUSHGATE_UPDATE_CHILD", L"1");
    started_ = CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                              nullptr, nullptr, &si, &pi_);
    SetEnvironmentVariableW(L"HUSHGATE_UPDATE_CHILD", nullptr);
    CloseHandle(readEnd);
    Sleep(300);  // its image is mapped by now
  }
  ~Running() {
    CloseHandle(writeEnd_);
    if (started_) {
      WaitForSingleObject(pi_.hProcess, 10'000);
      CloseHandle(pi_.hThread);
      CloseHandle(pi_.hProcess);
    }
  }
  bool Started() const { return started_; }
  bool Alive() const { return started_ && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

 private:
  HANDLE writeEnd_ = nullptr;
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

TEST(UpdateWin32, SwapMovesARunningProgramAsideAndRestoreBringsItBack) {
  const fs::path root = fs::temp_directory_path() / "hushgate-update-win32";
  std::error_code ec;
  fs::remove_all(root, ec);
  Folders dirs{.Install = (root / "Hushgate").string(),
               .Staging = (root / "data" / "update" / "staging").string(),
               .Previous = (root / "data" / "update" / "previous").string()};
  fs::create_directories(dirs.Install);
  fs::create_directories(dirs.Staging);
  const std::string name(release::ServiceProgram);
  const fs::path exe = fs::path(dirs.Install) / name;
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  ASSERT_TRUE(CopyFileW(self, exe.wstring().c_str(), TRUE));
  const std::string oldBytes = ReadAll(exe);
  std::ofstream(fs::path(dirs.Staging) / name, std::ios::binary) << "MZ the new program";

  auto files = os::NewFiles();
  const std::vector<std::string> names = {name};
  {
    Running program(exe);
    ASSERT_TRUE(program.Started());
    // Windows refuses to delete or write over the running program.
    EXPECT_FALSE(files->Remove(exe.string()));
    EXPECT_FALSE(files->WriteSynced(exe.string(), "x"));

    int pauses = 0;
    const base::Status swapped = Swap(*files, dirs, names, [&pauses](base::Duration) { ++pauses; });
    ASSERT_TRUE(swapped) << swapped.error().Text();
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(ReadAll(exe), "MZ the new program");
    EXPECT_EQ(ReadAll(exe.string() + ".old"), oldBytes);
    EXPECT_FALSE(fs::exists(exe.string() + ".new"));
    EXPECT_TRUE(program.Alive());  // runs on from the renamed file

    // The new program is not running: the restore moves it aside and puts the old one back
    // while the old image still runs from ".old".
    const base::Status restored = Restore(*files, dirs.Install, dirs.Previous, names);
    ASSERT_TRUE(restored) << restored.error().Text();
    EXPECT_EQ(ReadAll(exe), oldBytes);
    EXPECT_EQ(ReadAll(exe.string() + ".bad"), "MZ the new program");
    EXPECT_TRUE(program.Alive());
  }
  const std::vector<std::string> folders = {dirs.Staging, dirs.Previous};
  Cleanup(*files, dirs.Install, names, folders);
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));
  EXPECT_FALSE(fs::exists(exe.string() + ".bad"));
  EXPECT_FALSE(fs::exists(dirs.Previous));
  fs::remove_all(root, ec);
}

// The running program of the test above: waits until its standard input ends. In any other run
// it ends at once.
TEST(UpdateWin32Child, Waits) {
  wchar_t flag[4] = {};
  if (GetEnvironmentVariableW(L"HUSHGATE_UPDATE_CHILD", flag, 4) == 0) {
    return;
  }
  char c = 0;
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
}

}  // namespace
}  // namespace hushgate::selfupdate
