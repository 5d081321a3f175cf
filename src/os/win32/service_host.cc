// The service control dispatcher. Its callbacks carry no context pointer for ServiceMain, so
// the one handler of the process is kept in this file for the dispatcher's duration.
#include "os/service_host.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "os/win32/win32.h"

namespace hushgate::os {
namespace {

ServiceHandler* current = nullptr;  // set for the duration of RunServiceDispatcher
std::wstring currentName;
std::uint32_t exitCode = 0;

class scmReporter final : public ServiceReporter {
 public:
  explicit scmReporter(SERVICE_STATUS_HANDLE h) : h_(h) {}

  void Report(ServiceState state) override {
    std::lock_guard lock(mu_);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (state) {
      case ServiceState::StartPending:
        st.dwCurrentState = SERVICE_START_PENDING;
        st.dwWaitHint = 30'000;
        st.dwCheckPoint = ++checkPoint_;
        break;
      case ServiceState::Running:
        st.dwCurrentState = SERVICE_RUNNING;
        st.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        break;
      case ServiceState::StopPending:
        st.dwCurrentState = SERVICE_STOP_PENDING;
        st.dwWaitHint = 30'000;
        st.dwCheckPoint = ++checkPoint_;
        break;
      default:
        return;
    }
    SetServiceStatus(h_, &st);
  }

  void Stopped(std::uint32_t code) {
    std::lock_guard lock(mu_);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = SERVICE_STOPPED;
    st.dwWin32ExitCode = code;
    SetServiceStatus(h_, &st);
  }

 private:
  SERVICE_STATUS_HANDLE h_;
  std::mutex mu_;
  DWORD checkPoint_ = 0;
};

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      current->Control(ServiceControl::Stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      current->Control(ServiceControl::Shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      current->Control(ServiceControl::Interrogate);
      return NO_ERROR;
    default:
      current->Control(ServiceControl::Other);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  const SERVICE_STATUS_HANDLE h =
      RegisterServiceCtrlHandlerExW(currentName.c_str(), controlHandler, nullptr);
  if (h == nullptr) {
    exitCode = 1;
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) {
    args.push_back(Narrow(argv[i]));
  }
  scmReporter reporter(h);
  try {
    exitCode = current->Execute(args, reporter);
  } catch (...) {
    exitCode = 1;
  }
  reporter.Stopped(exitCode);
}

}  // namespace

bool HasServiceManager() {
  return true;
}

base::Result<std::uint32_t> RunServiceDispatcher(std::string_view name, ServiceHandler& handler) {
  current = &handler;
  currentName = Widen(name);
  exitCode = 0;
  SERVICE_TABLE_ENTRYW table[] = {
      {currentName.data(), serviceMain},
      {nullptr, nullptr},
  };
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  const DWORD err = ok ? 0 : GetLastError();
  current = nullptr;
  if (!ok) {
    return std::unexpected(win32::SystemError("start service dispatcher for", name, err));
  }
  return exitCode;
}

}  // namespace hushgate::os
