// The real watchdog command, `HushgateService.exe watchdog`, run the way its task runs it,
// against a service registered as HushgateSvc with the real service manager (under Wine in CI):
// a service that runs but never answers on the control API is ended by the second run in a
// row, and a stopped one is started by a run.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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
#include "support/diskfile/diskfile.h"
#include "support/winservice/winservice.h"
#include "winsys/internal/entries.h"
#include "winsys/paths.h"
#include "winsys/watchdog.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadAll;

fs::path u8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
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
// waits for it to end. The child inherits the output file's handle and nothing else, so that
// no process it starts can hold the file open past its end; one that did not end in time is
// ended and waited for, so that the next run can open the file again.
ranProgram runProgram(const std::string& exe, const std::string& arg, const fs::path& outFile) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outFile.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "open " << outFile.string() << ": error " << GetLastError();
    return {};
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  EXPECT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size)) << GetLastError();
  EXPECT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out,
                                        sizeof out, nullptr, nullptr))
      << GetLastError();
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;
  si.StartupInfo.hStdInput = nullptr;  // a task has no input
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + u8(exe).wstring() + L"\" " + u8(arg).wstring();
  ranProgram r;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                     &si.StartupInfo, &pi)) {
    if (WaitForSingleObject(pi.hProcess, 120'000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(pi.hProcess, &r.Code);
    } else {
      ADD_FAILURE() << exe << " " << arg << " did not end within 120 s";
      TerminateProcess(pi.hProcess, 99);
      EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10'000), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    ADD_FAILURE() << "CreateProcess: error " << GetLastError();
  }
  DeleteProcThreadAttributeList(list);
  CloseHandle(out);
  r.Output = ReadAll(outFile);
  return r;
}

// An installation at the default places, as the watchdog finds it (Wine gives each new process
// its own ProgramFiles, so the folders cannot be moved for the runs), taken away again after
// the test with the settings vault, so that the other tests find none.
class WatchdogWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    scm_ = sys.Services.Connect({.Create = true});
    if (!scm_ && base::Is(scm_.error(), os::ErrAccessDenied)) {
      GTEST_SKIP() << "not an administrator";
    }
    ASSERT_TRUE(scm_) << scm_.error().Text();
    removeService();
    setEnv("HUSHGATE_TEST_API_PORT", std::to_string(freePort()));
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"HUSHGATE_TEST_API_PORT", nullptr);
    if (scm_) {
      removeService();
    }
    std::error_code ec;
    fs::remove_all(u8(p.DataDir), ec);
    fs::remove_all(u8(p.InstallDir), ec);
    (void)sys.Reg.DeleteKey("SOFTWARE\\Hushgate");
  }
  void removeService() {
    if (auto old = (*scm_)->Open(ServiceName, os::ServiceAccess::All)) {
      (void)(*old)->Stop();
      (void)testsupport::WaitFor(**old, os::ServiceState::Stopped, 5s);
      (void)(*old)->Delete();
    }
  }

  os::Host host;
  os::System& sys = host.Sys();
  const Paths p = DefaultPaths(sys.Proc);
  base::Result<std::unique_ptr<os::ServiceConnection>> scm_ = base::Fail(os::ErrUnavailable);
};

TEST_F(WatchdogWin32, EndsAServiceThatNeverAnswersOnTheSecondRunAndStartsAStoppedOne) {
  auto& scm = scm_;
  const fs::path root = u8(p.DataDir);
  fs::create_directories(u8(p.InstallDir));
  fs::create_directories(u8(p.DataDir));

  // The silent service is the service program as the service manager knows it; the settings say
  // installed and paused, so that a run probes no resolver. The control API's port is one where
  // nothing answers.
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
  auto svc = (*scm)->Open(ServiceName, os::ServiceAccess::All);
  ASSERT_TRUE(svc) << svc.error().Text();
  auto started = testsupport::WaitFor(**svc, os::ServiceState::Running, 60s);
  ASSERT_TRUE(started && started->State == os::ServiceState::Running);
  // A log file of its own for each run: under Wine a run's log file can still be held open for
  // a moment after the run ended (by the hidden console made for it, as far as seen).
  const std::string frozen = (u8(p.DataDir) / "frozen.count").string();

  // Stopped with the Stop control, it is started by the next run.
  ASSERT_TRUE((*svc)->Stop());
  auto stopped = testsupport::WaitFor(**svc, os::ServiceState::Stopped, 30s);
  ASSERT_TRUE(stopped && stopped->State == os::ServiceState::Stopped);
  const ranProgram starting = runProgram(watchdog, "watchdog", root / "watchdog-run-1.log");
  EXPECT_EQ(starting.Code, 0u) << starting.Output;
  auto running = testsupport::WaitFor(**svc, os::ServiceState::Running, 30s);
  ASSERT_TRUE(running && running->State == os::ServiceState::Running);
  const DWORD pid = running->ProcessId;
  ASSERT_NE(pid, 0u);
  EXPECT_NE(pid, started->ProcessId);
  // That run found it running and silent: the first of the two.
  EXPECT_EQ(ReadAll(frozen), "1");
  HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(proc, nullptr) << GetLastError();

  // The next silent run ends the process the service manager names, with exit code 1.
  const ranProgram ending = runProgram(watchdog, "watchdog", root / "watchdog-run-2.log");
  EXPECT_EQ(ending.Code, 0u) << ending.Output;
  EXPECT_NE(ending.Output.find(std::string(LogFrozen)), std::string::npos) << ending.Output;
  EXPECT_EQ(WaitForSingleObject(proc, 10'000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(proc, &code));
  EXPECT_EQ(code, FrozenExitCode);
  CloseHandle(proc);
  EXPECT_FALSE(fs::exists(u8(frozen)));

  // Windows now reports the service stopped (exit code 1067) and restarts it 5 s later; Wine's
  // service manager keeps reporting the ended process as running, so nothing is checked after
  // this point but the clean-up.
  svc->reset();
}

}  // namespace
}  // namespace hushgate::winsys
