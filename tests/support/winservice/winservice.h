// For the Windows tests that run a service program under the real service manager (under Wine
// in CI): where the program lies, a start that waits out a service manager still starting, and
// waiting for a state. Header only: the Windows build has no support libraries.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "os/service_manager.h"
#include "os/windows.h"

namespace hushgate::testsupport {

// The program `name` in this test program's folder, UTF-8.
inline std::string BesideThisProgram(std::string_view name) {
  std::wstring self(MAX_PATH, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(n);
  const auto path = std::filesystem::path(self).parent_path() / std::filesystem::u8path(name);
  const std::u8string u8 = path.u8string();
  return {u8.begin(), u8.end()};
}

// Starts the service. A freshly made Wine prefix may still be starting its own services for a
// while; its service manager answers 1053 (timeout) or 1055 (database locked) until then.
inline base::Status StartWhenReady(os::Service& svc) {
  base::Status started = svc.Start();
  for (int i = 0; i < 30 && !started; ++i) {
    const std::string why = started.error().Text();
    if (why.find("(error 1053)") == std::string::npos &&
        why.find("(error 1055)") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    started = svc.Start();
  }
  return started;
}

// Polls the service until it reaches `want` or `limit` passes.
inline base::Result<os::ServiceStatus> WaitFor(os::Service& svc, os::ServiceState want,
                                               std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = svc.Query();
    if (!st || st->State == want || std::chrono::steady_clock::now() > until) {
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace hushgate::testsupport
