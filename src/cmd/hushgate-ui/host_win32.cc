// The window's facts from the Windows service manager, and its console.
#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd/hushgate-ui/host.h"
#include "os/wide.h"
#include "os/windows.h"
#include "winsys/entries.h"

namespace hushgate::ui {
namespace {

// Only "the service does not exist" counts as absent: a user without the right to open the
// service still has one.
bool serviceExists(std::string_view name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) {
    return false;
  }
  bool exists = true;
  SC_HANDLE svc = OpenServiceW(scm, os::Widen(name).c_str(), SERVICE_QUERY_STATUS);
  if (svc != nullptr) {
    CloseServiceHandle(svc);
  } else if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
    exists = false;
  }
  CloseServiceHandle(scm);
  return exists;
}

// Registered as asked with full rights; any failure counts as not registered.
bool registered(std::string_view name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) {
    return false;
  }
  SC_HANDLE svc = OpenServiceW(scm, os::Widen(name).c_str(), SERVICE_ALL_ACCESS);
  const bool ok = svc != nullptr;
  if (ok) {
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return ok;
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(os::Widen(path)), ec);
}

}  // namespace

Host PlatformHost() {
  return Host{
      .ServiceExists = serviceExists,
      .ProgramOnly =
          [](const winsys::Paths& p) {
            return fileExists(p.Exe) && fileExists(p.UIExe) && !registered(winsys::ServiceName);
          },
  };
}

void UseStartersConsole() {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    return;  // the starter gave it somewhere to write (a file, a pipe)
  }
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
    return;  // started from Explorer: nobody reads the text (errors also go to a message box)
  }
  FILE* f = nullptr;
  (void)freopen_s(&f, "CONOUT$", "w", stdout);
  (void)freopen_s(&f, "CONOUT$", "w", stderr);
}

}  // namespace hushgate::ui
