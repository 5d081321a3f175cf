// The service control manager of the simulated Windows: the service table (configuration,
// description, recovery actions, state, process id, permissions) behind os::ServiceManager,
// each service mirrored where Windows keeps it, the registry key
// "SYSTEM\CurrentControlSet\Services\<name>", and "sc.exe sdset" for its permissions.
//
// Who asks decides what is granted, from the service's access list as Windows does: the
// local system account (PC::RunAsLocalSystem) the rights of "SY"; an elevated process those
// of "BA" and "IU"; any other those of "IU". Connecting with the right to create services
// needs an elevated process or the local system account.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fakewin/machine.h"
#include "os/service_manager.h"

namespace hushgate::fakewin {

inline constexpr std::string_view ServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// What a new service's permissions are on Windows.
inline constexpr std::string_view DefaultServiceSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)";

struct FakeService {
  std::string Name;
  os::ServiceConfig Config;
  std::string Description;
  os::Recovery Recovery;
  bool RecoveryOnNonCrash = false;
  os::ServiceState State = os::ServiceState::Stopped;
  std::uint32_t ProcessId = 0;
  std::uint32_t ExitCode = 0;  // the Win32 exit code of its last stop
  std::string SDDL = std::string(DefaultServiceSDDL);
  bool MarkedForDelete = false;
};

// The service table. Its lock is taken before the machine's.
struct ServiceTable {
  std::mutex mu;
  std::map<std::string, FakeService, CaseLess> services;  // guarded by mu
  std::uint32_t nextPid = 4120;                           // guarded by mu
  bool localSystem = false;                               // guarded by mu
  // Operations (as the error words them: "set recovery actions of") that fail with the
  // Windows error code, on every service.
  std::map<std::string, std::uint32_t, std::less<>> failures;  // guarded by mu
  // Processes ended through os::Process::End, in order (PC::Ended).
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> ended;  // guarded by mu
  // Called after a successful start, without the lock.
  std::function<void(std::string_view name)> afterStart;  // guarded by mu
};

// The access rights an SDDL access list grants `sids` ("SY", "BA", ...), or nothing when the
// text is not a valid access list (with the Windows error code: 1336 for a malformed list or
// right, 1337 for an unknown account).
struct Granted {
  std::uint32_t Rights = 0;
  std::uint32_t Error = 0;
};
Granted GrantedBy(std::string_view sddl, std::initializer_list<std::string_view> sids);

}  // namespace hushgate::fakewin
