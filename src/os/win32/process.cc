#include "os/process.h"

#include <vector>

#include "os/win32/win32.h"

namespace hushgate::os {
namespace {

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
    const std::wstring wname = win32::Widen(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
      const DWORD n =
          GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) {
        return {};
      }
      if (n < buf.size()) {
        return win32::Narrow(std::wstring_view(buf.data(), n));
      }
      buf.resize(n);
    }
  }
};

}  // namespace

std::unique_ptr<Process> NewProcess() {
  return std::make_unique<Win32Process>();
}

}  // namespace hushgate::os
