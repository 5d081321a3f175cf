#include "os/process.h"

#include <string>
#include <vector>

#include "os/command_line.h"
#include "os/errors.h"
#include "os/win32/win32.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace hushgate::os {
namespace {

base::Result<std::wstring> modulePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return base::Fail(win32::SystemError("find", "the program file", GetLastError()));
    }
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves the
    // whole path was read; the buffer otherwise doubles, 260 to 520 to 1040.
    if (n < buf.size()) {
      return std::wstring(buf.data(), n);
    }
    buf.resize(buf.size() * 2);
  }
}

class Win32Process final : public Process {
 public:
  bool Elevated() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return false;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
  }

  std::string Env(std::string_view name) override {
    const std::wstring wname = Widen(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
      const DWORD n =
          GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) {
        return {};
      }
      if (n < buf.size()) {
        return Narrow(std::wstring_view(buf.data(), n));
      }
      buf.resize(n);
    }
  }

  base::Result<std::string> ExePath() override {
    auto path = modulePath();
    if (!path) {
      return std::unexpected(std::move(path.error()));
    }
    return Narrow(*path);
  }

  base::Result<int> RunElevated(std::span<const std::string> args) override {
    return runas(args, true);
  }

  base::Status StartElevated(std::span<const std::string> args) override {
    auto started = runas(args, false);
    if (!started) {
      return std::unexpected(std::move(started.error()));
    }
    return {};
  }

  // The shell's "runas" start of this program; with `wait`, its exit code once it ended.
  base::Result<int> runas(std::span<const std::string> args, bool wait) {
    auto exe = modulePath();
    if (!exe) {
      return std::unexpected(std::move(exe.error()));
    }
    std::string quoted;
    for (const std::string& a : args) {
      if (!quoted.empty()) {
        quoted += ' ';
      }
      quoted += QuoteArg(a);
    }
    const std::wstring params = Widen(quoted);
    // A folder that cannot be found is left empty: the shell then uses its own.
    std::wstring dir(MAX_PATH, L'\0');
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
    dir.resize(n > 0 && n < dir.size() ? n : 0);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = exe->c_str();
    info.lpParameters = params.c_str();
    info.lpDirectory = dir.empty() ? nullptr : dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      const DWORD code = GetLastError();
      // Declining the prompt is "The operation was canceled by the user" (1223).
      base::Error err = win32::SystemError("start elevated", Narrow(*exe), code);
      if (code == ERROR_CANCELLED) {
        return base::Fail(base::WrapAs(base::Error(ErrAccessDenied), err.Text()));
      }
      return base::Fail(std::move(err));
    }
    if (!wait) {
      if (info.hProcess != nullptr) {
        CloseHandle(info.hProcess);
      }
      return 0;
    }
    if (info.hProcess == nullptr) {
      // Only for documents the shell hands to a running program; its outcome is unknown.
      return base::Fail(base::WrapAs(base::Error(ErrSystem),
                                     "start elevated: the shell gave no process to wait for"));
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exit = 0;
    const BOOL ok = GetExitCodeProcess(info.hProcess, &exit);
    const DWORD code = GetLastError();
    CloseHandle(info.hProcess);
    if (!ok) {
      return base::Fail(win32::SystemError("read the exit code of", Narrow(*exe), code));
    }
    return static_cast<int>(exit);
  }

  base::Status End(std::uint32_t pid, std::uint32_t exitCode) override {
    const std::string what = "process " + std::to_string(pid);
    win32::Handle h(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (!h) {
      const DWORD code = GetLastError();
      // No process of that id: Windows calls the id itself the bad parameter.
      if (code == ERROR_INVALID_PARAMETER) {
        return base::Fail(
            base::WrapAs(base::Error(ErrNotFound), win32::SystemError("open", what, code).Text()));
      }
      return base::Fail(win32::SystemError("open", what, code));
    }
    if (!TerminateProcess(h.get(), exitCode)) {
      return base::Fail(win32::SystemError("end", what, GetLastError()));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Process> NewProcess() {
  return std::make_unique<Win32Process>();
}

}  // namespace hushgate::os
