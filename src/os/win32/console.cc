#include "os/console.h"

#include <string>

#include "os/win32/win32.h"

namespace hushgate::os {
namespace {

class winConsole final : public Console {
 public:
  base::Result<std::string> ReadSecret() override {
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
      // A console: read UTF-16 with echo off, then put the mode back.
      SetConsoleMode(in, (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
      std::wstring line;
      wchar_t buf[256];
      bool ended = false;
      bool any = false;
      while (!ended) {
        DWORD n = 0;
        if (!ReadConsoleW(in, buf, 256, &n, nullptr) || n == 0) {
          break;
        }
        any = true;
        for (DWORD i = 0; i < n; ++i) {
          if (buf[i] == L'\n') {
            ended = true;
            break;
          }
          if (buf[i] != L'\r') {
            line.push_back(buf[i]);
          }
        }
      }
      SetConsoleMode(in, mode);
      if (!any) {
        return base::Fail(ErrNoInput);
      }
      return Narrow(line);
    }
    // Redirected input: bytes up to the line feed.
    std::string line;
    char c = 0;
    DWORD n = 0;
    bool any = false;
    while (ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
      any = true;
      if (c == '\n') {
        break;
      }
      if (c != '\r') {
        line.push_back(c);
      }
    }
    if (!any) {
      return base::Fail(ErrNoInput);
    }
    return line;
  }
};

}  // namespace

std::unique_ptr<Console> NewConsole() {
  return std::make_unique<winConsole>();
}

}  // namespace hushgate::os
