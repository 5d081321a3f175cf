// The Windows service control manager, as the platform boundary offers it: connect, create a
// service, open one by name, and through an open service read and change its configuration
// and recovery actions, start and stop it, query its state and process id, and delete it.
// Service names compare without regard to ASCII case, as on Windows. Only Windows has a
// service control manager; elsewhere every Connect fails with ErrUnavailable.
//
// Handles (ServiceConnection, Service) close when destroyed; a Service must not outlive the
// connection it was opened on. Implementations are safe for concurrent calls on different
// handles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/errors.h"
#include "os/service_state.h"

namespace hushgate::os {

// Service-specific failures of the service control manager (each wraps Windows' code and
// text).
inline constexpr base::Fixed ErrServiceExists{"the service already exists"};           // 1073
inline constexpr base::Fixed ErrServiceNotActive{"the service has not been started"};  // 1062
inline constexpr base::Fixed ErrServiceRunning{"the service is already running"};      // 1056
inline constexpr base::Fixed ErrServiceMarkedForDelete{
    "the service is marked for deletion"};  // 1072

// Start types of a service (the registry's "Start" value).
enum class StartType : std::uint32_t { Boot = 0, System = 1, Auto = 2, Demand = 3, Disabled = 4 };

// What a service is and how it starts. The service runs in its own process.
struct ServiceConfig {
  StartType Start = StartType::Demand;
  std::uint32_t ErrorControl = 1;  // 0 ignore, 1 normal, 2 severe, 3 critical
  std::string CommandLine;         // the program path (quoted when needed) and arguments
  std::string DisplayName;
  std::string Account;  // empty or "LocalSystem": the local system account
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// A new service: its name, configuration and description.
struct ServiceDefinition {
  std::string Name;
  ServiceConfig Config;
  std::string Description;
};

enum class RecoveryKind : std::uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };

struct RecoveryAction {
  RecoveryKind Kind = RecoveryKind::None;
  base::Duration Delay{};
  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
};

// What the service control manager does when the service fails: the n-th failure within
// ResetPeriod takes the n-th action (the last one repeats).
struct Recovery {
  std::vector<RecoveryAction> Actions;
  base::Duration ResetPeriod{};
  friend bool operator==(const Recovery&, const Recovery&) = default;
};

// A queried service: its state, and the process and exit code that go with it.
struct ServiceStatus {
  ServiceState State = ServiceState::Stopped;
  std::uint32_t ProcessId = 0;  // 0 when not running
  std::uint32_t ExitCode = 0;   // the Win32 exit code of the last stop
};

// Rights asked for when opening a service; combine with |.
enum class ServiceAccess : std::uint32_t {
  QueryConfig = 0x0001,
  ChangeConfig = 0x0002,
  QueryStatus = 0x0004,
  Start = 0x0010,
  Stop = 0x0020,
  Delete = 0x10000,
  ReadControl = 0x20000,  // read the service's permissions
  All = 0xF01FF,
};
constexpr ServiceAccess operator|(ServiceAccess a, ServiceAccess b) {
  return static_cast<ServiceAccess>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

// An open service. Errors: ErrAccessDenied when the handle lacks the right, ErrNotFound,
// the service errors above, or ErrSystem; each wrapped with the operation, the service name
// and Windows' code and text.
class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual base::Result<ServiceConfig> Config() = 0;
  // Writes start type, error control, command line, display name and account.
  [[nodiscard]] virtual base::Status SetConfig(const ServiceConfig& config) = 0;
  [[nodiscard]] virtual base::Result<Recovery> RecoveryActions() = 0;
  // Restart actions need the Start right as well as ChangeConfig.
  [[nodiscard]] virtual base::Status SetRecoveryActions(const Recovery& recovery) = 0;
  // Whether the recovery actions also follow stops with an error exit code, not only crashes.
  [[nodiscard]] virtual base::Status SetRecoveryOnNonCrash(bool on) = 0;
  [[nodiscard]] virtual base::Result<bool> RecoveryOnNonCrash() = 0;
  // The service's access list as SDDL text ("D:(A;;CC...;;;SY)..."), as Windows writes it;
  // needs the ReadControl right.
  [[nodiscard]] virtual base::Result<std::string> Permissions() = 0;
  // Starts the service without arguments.
  [[nodiscard]] virtual base::Status Start() = 0;
  // Sends the stop control; does not wait for the service to stop.
  [[nodiscard]] virtual base::Status Stop() = 0;
  [[nodiscard]] virtual base::Result<ServiceStatus> Query() = 0;
  // Marks the service for deletion; it goes once stopped and every handle is closed.
  [[nodiscard]] virtual base::Status Delete() = 0;
};

// A connection to the local service control manager.
class ServiceConnection {
 public:
  virtual ~ServiceConnection() = default;
  // Creates the service (own process) and returns it opened with every right. Errors as for
  // Service, ErrServiceExists when the name is taken.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Service>> Create(
      const ServiceDefinition& def) = 0;
  // Opens the service with `access`. ErrNotFound when there is no such service.
  [[nodiscard]] virtual base::Result<std::unique_ptr<Service>> Open(std::string_view name,
                                                                    ServiceAccess access) = 0;
};

// What a connection to the service control manager may do.
struct ConnectOptions {
  // Also create services (administrators and the local system account only).
  bool Create = false;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Connects to the local service control manager with the rights `opts` asks for. Errors:
  // ErrAccessDenied, ErrUnavailable, ErrSystem.
  [[nodiscard]] virtual base::Result<std::unique_ptr<ServiceConnection>> Connect(
      ConnectOptions opts = {}) = 0;
};

// The system's service control manager. Elsewhere one whose Connect fails with ErrUnavailable.
[[nodiscard]] std::unique_ptr<ServiceManager> NewServiceManager();

}  // namespace hushgate::os
