#include "os/service_manager.h"

#include "os/win32/win32.h"

// After windows.h.
#include <sddl.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace hushgate::os {
namespace {

using Handle = win32::ServiceHandle;

const base::Fixed& kindOf(DWORD code) {
  switch (code) {
    case ERROR_SERVICE_EXISTS:
    case ERROR_DUPLICATE_SERVICE_NAME:
      return ErrServiceExists;
    case ERROR_SERVICE_NOT_ACTIVE:
      return ErrServiceNotActive;
    case ERROR_SERVICE_ALREADY_RUNNING:
      return ErrServiceRunning;
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return ErrServiceMarkedForDelete;
    case ERROR_SERVICE_DOES_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ErrNotFound;
    case ERROR_ACCESS_DENIED:
      return ErrAccessDenied;
    default:
      return ErrSystem;
  }
}

base::Error failure(std::string_view op, std::string_view name) {
  const DWORD code = GetLastError();
  return base::WrapAs(base::Error(kindOf(code)), fmt::format("{} service {}: {} (error {})", op,
                                                             name, win32::SystemText(code), code));
}

std::int64_t millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class Win32Service final : public Service {
 public:
  Win32Service(Handle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}

  base::Result<ServiceConfig> Config() override {
    DWORD need = 0;
    QueryServiceConfigW(h_.get(), nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return base::Fail(failure("query configuration of", name_));
    }
    std::vector<std::byte> buf(need);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_.get(), qc, need, &need)) {
      return base::Fail(failure("query configuration of", name_));
    }
    ServiceConfig c;
    c.Start = static_cast<StartType>(qc->dwStartType);
    c.ErrorControl = qc->dwErrorControl;
    c.CommandLine = qc->lpBinaryPathName != nullptr ? Narrow(qc->lpBinaryPathName) : "";
    c.DisplayName = qc->lpDisplayName != nullptr ? Narrow(qc->lpDisplayName) : "";
    c.Account = qc->lpServiceStartName != nullptr ? Narrow(qc->lpServiceStartName) : "";
    return c;
  }

  base::Status SetConfig(const ServiceConfig& c) override {
    const std::wstring cmd = Widen(c.CommandLine);
    const std::wstring display = Widen(c.DisplayName);
    const std::wstring account = Widen(c.Account);
    if (!ChangeServiceConfigW(h_.get(), SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(c.Start),
                              c.ErrorControl, cmd.c_str(), nullptr, nullptr, nullptr,
                              account.empty() ? nullptr : account.c_str(), nullptr,
                              display.empty() ? nullptr : display.c_str())) {
      return base::Fail(failure("change configuration of", name_));
    }
    return {};
  }

  base::Result<Recovery> RecoveryActions() override {
    DWORD need = 0;
    QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return base::Fail(failure("query recovery actions of", name_));
    }
    std::vector<std::byte> buf(need);
    if (!QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                              reinterpret_cast<LPBYTE>(buf.data()), need, &need)) {
      return base::Fail(failure("query recovery actions of", name_));
    }
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
    Recovery r;
    r.ResetPeriod = std::chrono::seconds(fa->dwResetPeriod);
    for (DWORD i = 0; i < fa->cActions; ++i) {
      r.Actions.push_back({static_cast<RecoveryKind>(fa->lpsaActions[i].Type),
                           std::chrono::milliseconds(fa->lpsaActions[i].Delay)});
    }
    return r;
  }

  base::Status SetRecoveryActions(const Recovery& r) override {
    std::vector<SC_ACTION> actions;
    for (const RecoveryAction& a : r.Actions) {
      actions.push_back({static_cast<SC_ACTION_TYPE>(a.Kind), static_cast<DWORD>(millis(a.Delay))});
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod =
        static_cast<DWORD>(std::chrono::duration_cast<std::chrono::seconds>(r.ResetPeriod).count());
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return base::Fail(failure("set recovery actions of", name_));
    }
    return {};
  }

  base::Status SetRecoveryOnNonCrash(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = on ? TRUE : FALSE;
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      return base::Fail(failure("set the failure actions flag of", name_));
    }
    return {};
  }

  base::Result<bool> RecoveryOnNonCrash() override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    DWORD need = 0;
    if (!QueryServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                              reinterpret_cast<LPBYTE>(&flag), sizeof flag, &need)) {
      return base::Fail(failure("query the failure actions flag of", name_));
    }
    return flag.fFailureActionsOnNonCrashFailures != FALSE;
  }

  base::Result<std::string> Permissions() override {
    DWORD need = 0;
    QueryServiceObjectSecurity(h_.get(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return base::Fail(failure("query the security of", name_));
    }
    std::vector<std::byte> buf(need);
    auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(buf.data());
    if (!QueryServiceObjectSecurity(h_.get(), DACL_SECURITY_INFORMATION, sd, need, &need)) {
      return base::Fail(failure("query the security of", name_));
    }
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      return base::Fail(failure("query the security of", name_));
    }
    std::string out = Narrow(text);
    LocalFree(text);
    return out;
  }

  base::Status Start() override {
    if (!StartServiceW(h_.get(), 0, nullptr)) {
      return base::Fail(failure("start", name_));
    }
    return {};
  }

  base::Status Stop() override {
    SERVICE_STATUS st{};
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &st)) {
      return base::Fail(failure("stop", name_));
    }
    return {};
  }

  base::Result<ServiceStatus> Query() override {
    SERVICE_STATUS_PROCESS sp{};
    DWORD need = 0;
    if (!QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp),
                              sizeof sp, &need)) {
      return base::Fail(failure("query status of", name_));
    }
    return ServiceStatus{static_cast<ServiceState>(sp.dwCurrentState), sp.dwProcessId,
                         sp.dwWin32ExitCode};
  }

  base::Status Delete() override {
    if (!DeleteService(h_.get())) {
      return base::Fail(failure("delete", name_));
    }
    return {};
  }

 private:
  Handle h_;
  const std::string name_;
};

class Win32Connection final : public ServiceConnection {
 public:
  explicit Win32Connection(Handle scm) : scm_(std::move(scm)) {}

  base::Result<std::unique_ptr<Service>> Create(const ServiceDefinition& def) override {
    const std::wstring name = Widen(def.Name);
    const std::wstring display = Widen(def.Config.DisplayName);
    const std::wstring cmd = Widen(def.Config.CommandLine);
    const std::wstring account = Widen(def.Config.Account);
    SC_HANDLE h = CreateServiceW(scm_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(def.Config.Start),
                                 def.Config.ErrorControl, cmd.c_str(), nullptr, nullptr, nullptr,
                                 account.empty() ? nullptr : account.c_str(), nullptr);
    if (h == nullptr) {
      return base::Fail(failure("create", def.Name));
    }
    Handle service(h);
    if (!def.Description.empty()) {
      std::wstring text = Widen(def.Description);
      SERVICE_DESCRIPTIONW d{};
      d.lpDescription = text.data();
      if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &d)) {
        return base::Fail(failure("describe", def.Name));
      }
    }
    return std::make_unique<Win32Service>(std::move(service), def.Name);
  }

  base::Result<std::unique_ptr<Service>> Open(std::string_view name,
                                              ServiceAccess access) override {
    SC_HANDLE h = OpenServiceW(scm_.get(), Widen(name).c_str(), static_cast<DWORD>(access));
    if (h == nullptr) {
      return base::Fail(failure("open", name));
    }
    return std::make_unique<Win32Service>(Handle(h), std::string(name));
  }

 private:
  Handle scm_;
};

class Win32ServiceManager final : public ServiceManager {
 public:
  base::Result<std::unique_ptr<ServiceConnection>> Connect(ConnectOptions opts) override {
    const DWORD access = SC_MANAGER_CONNECT | (opts.Create ? SC_MANAGER_CREATE_SERVICE : 0);
    SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
    if (h == nullptr) {
      const DWORD code = GetLastError();
      return base::Fail(win32::SystemError("connect to", "the service control manager", code));
    }
    return std::make_unique<Win32Connection>(Handle(h));
  }
};

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager() {
  return std::make_unique<Win32ServiceManager>();
}

}  // namespace hushgate::os
