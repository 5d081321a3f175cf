// The real watchdog command, `HushgateService.exe watchdog`, run the way its task runs it,
// against a service registered as HushgateSvc with the real service manager (under Wine in CI):
// a service that runs but never answers on the control API is ended by the second run in a
// row, and a stopped one is started by a run.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include "os/service_manager.h"
#include "os/system.h"
#include "support/winservice/winservice.h"
#include "winsys/internal/entries.h"
#include "winsys/paths.h"
#include "winsys/watchdog.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path u8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A loopback TCP port that nothing listens on now.
int freePort() {
  WSADATA wsa;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  int len = sizeof at;
  getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
  closesocket(s);
  WSACleanup();
  return ntohs(at.sin_port);
}

void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(fs::path(name).wstring().c_str(), u8(value).wstring().c_str());
}

struct ranProgram {
  DWORD Code = 0xFFFFFFFF;
  std::string Output;
};

// Runs `exe` with `arg` as its task would (no console window), its output into a file, and
// waits for it to end.
ranProgram runProgram(const std::string& exe, const std::string& arg, const fs::path& outFile) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outFile.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + u8(exe).wstring() + L"\" " + u8(arg).wstring();
  ranProgram r;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &si, &pi)) {
    if (WaitForSingleObject(pi.hProcess, 120'000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(pi.hProcess, &r.Code);
    } else {
      TerminateProcess(pi.hProcess, 99);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    ADD_FAILURE() << "CreateProcess: error " << GetLastError();
  }
  CloseHandle(out);
  r.Output = readFile(outFile);
  return r;
}

TEST(WatchdogWin32, EndsAServiceThatNeverAnswersOnTheSecondRunAndStartsAStoppedOne) {
  os::Host host;
  os::System& sys = host.Sys();
  auto scm = sys.Services.Connect(true);
  if (!scm && base::Is(scm.error(), os::ErrAccessDenied)) {
    GTEST_SKIP() << "not an administrator";
  }
  ASSERT_TRUE(scm) << scm.error().Text();
  if (auto old = (*scm)->Open(serviceName, os::ServiceAccess::All)) {
    (void)(*old)->Stop();
    (void)(*old)->Delete();
  }

  // The program and data folders of an installation in a folder of this test, for this process
  // and the watchdog runs it starts; the control API on a port where nothing answers.
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const fs::path root =
      fs::path(tmp) / ("hushgate-watchdog-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(root);
  fs::create_directories(root / "Program Files");
  fs::create_directories(root / "ProgramData");
  setEnv("ProgramFiles", (root / "Program Files").string());
  setEnv("ProgramData", (root / "ProgramData").string());
  setEnv("HUSHGATE_TEST_API_PORT", std::to_string(freePort()));
  const Paths p = DefaultPaths(sys.Proc);
  fs::create_directories(u8(p.InstallDir));
  fs::create_directories(u8(p.DataDir));

  // The silent service is the service program as the service manager knows it; the settings say
  // installed and paused, so that a run probes no resolver.
  const std::string silent = testsupport::BesideThisProgram("hushgate-testsvc.exe");
  const std::string watchdog = testsupport::BesideThisProgram("HushgateService.exe");
  ASSERT_TRUE(fs::exists(u8(silent))) << silent;
  ASSERT_TRUE(fs::exists(u8(watchdog))) << watchdog;
  fs::copy_file(u8(silent), u8(p.Exe), fs::copy_options::overwrite_existing);
  {
    std::ofstream(u8(p.StatePath), std::ios::binary)
        << "{\n  \"installed\": true,\n  \"pausedSince\": \"2026-12-14T09:30:00Z\"\n}";
  }
  base::Status created = createService(sys, p.Exe);
  ASSERT_TRUE(created) << created.error().Text();
  auto svc = (*scm)->Open(serviceName, os::ServiceAccess::All);
  ASSERT_TRUE(svc) << svc.error().Text();
  auto running = testsupport::WaitFor(**svc, os::ServiceRunState::Running, 60s);
  ASSERT_TRUE(running && running->State == os::ServiceRunState::Running);
  const DWORD pid = running->ProcessId;
  ASSERT_NE(pid, 0u);
  HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(proc, nullptr) << GetLastError();

  const fs::path out = root / "watchdog.log";
  const std::string frozen = (u8(p.DataDir) / "frozen.count").string();
  // The first silent run only counts.
  ranProgram first = runProgram(watchdog, "watchdog", out);
  EXPECT_EQ(first.Code, 0u) << first.Output;
  EXPECT_EQ(readFile(frozen), "1");
  EXPECT_EQ(WaitForSingleObject(proc, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ((*svc)->Query()->ProcessId, pid);

  // The second ends the process the service manager names, with exit code 1.
  ranProgram second = runProgram(watchdog, "watchdog", out);
  EXPECT_EQ(second.Code, 0u) << second.Output;
  EXPECT_NE(second.Output.find(std::string(LogFrozen)), std::string::npos) << second.Output;
  EXPECT_EQ(WaitForSingleObject(proc, 10'000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(proc, &code));
  EXPECT_EQ(code, FrozenExitCode);
  CloseHandle(proc);
  EXPECT_FALSE(fs::exists(u8(frozen)));

  // Stopped (the service manager saw its process end, or this test stops a restart of it), it
  // is started by the next run.
  auto after = testsupport::WaitFor(**svc, os::ServiceRunState::Stopped, 15s);
  ASSERT_TRUE(after);
  if (after->State != os::ServiceRunState::Stopped) {
    ADD_FAILURE() << "not stopped after its process ended: state " << static_cast<int>(after->State)
                  << ", process " << after->ProcessId;
    (void)(*svc)->Stop();
    after = testsupport::WaitFor(**svc, os::ServiceRunState::Stopped, 15s);
    ASSERT_TRUE(after && after->State == os::ServiceRunState::Stopped);
  }
  ranProgram third = runProgram(watchdog, "watchdog", out);
  EXPECT_EQ(third.Code, 0u) << third.Output;
  auto again = testsupport::WaitFor(**svc, os::ServiceRunState::Running, 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, os::ServiceRunState::Running);
  EXPECT_NE(again->ProcessId, 0u);
  EXPECT_NE(again->ProcessId, pid);

  (void)(*svc)->Stop();
  (void)testsupport::WaitFor(**svc, os::ServiceRunState::Stopped, 15s);
  EXPECT_TRUE((*svc)->Delete());
  svc->reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace hushgate::winsys
