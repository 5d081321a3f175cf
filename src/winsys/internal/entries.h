// The named Windows objects of protection besides DNS settings and firewall rules: the
// service HushgateSvc and its registry key, the Apps & Features entry, the DNS-over-HTTPS
// policies and the Start-menu shortcut (the scheduled tasks are in internal/tasks.h). Their
// definitions, the operations that create and start them, and the checks that compare them
// with their definition.
//
// Stateless; safe from any thread. Every operation returns the system's error as it came;
// the checks never fail (an unreadable object counts as missing).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/system.h"
#include "winsys/entries.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

inline constexpr std::string_view serviceDisplayName = "Hushgate Filter Service";
inline constexpr std::string_view serviceDescription =
    "Local DNS filter that blocks adult websites.";
inline constexpr std::string_view serviceKey = "SYSTEM\\CurrentControlSet\\Services\\HushgateSvc";
// Local system keeps every right; administrators, interactive users and service logons may
// only query, enumerate dependents, interrogate, send user controls and read permissions.
inline constexpr std::string_view serviceSDDL =
    "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLOCRRC;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)";
inline constexpr std::string_view serviceKeySDDL =
    "O:SYD:P(A;CI;KA;;;SY)(A;CI;KR;;;BA)(A;CI;KR;;;BU)";
inline constexpr int recoveryActions = 3;
inline constexpr base::Duration recoveryDelay = std::chrono::seconds(5);
inline constexpr base::Duration recoveryReset = std::chrono::seconds(86400);

inline constexpr std::string_view arpKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Hushgate";

inline constexpr std::string_view scExe = "sc.exe";

// One DNS-over-HTTPS policy value under HKLM.
struct regValue {
  std::string_view Key;
  std::string_view Name;
  std::string_view Text;
  std::uint32_t Number = 0;
  bool IsText = false;
};
inline constexpr std::array<regValue, 7> policyValues = {{
    {"SOFTWARE\\Policies\\Google\\Chrome", "DnsOverHttpsMode", "off", 0, true},
    {"SOFTWARE\\Policies\\Microsoft\\Edge", "DnsOverHttpsMode", "off", 0, true},
    {"SOFTWARE\\Policies\\BraveSoftware\\Brave", "DnsOverHttpsMode", "off", 0, true},
    {"SOFTWARE\\Policies\\Chromium", "DnsOverHttpsMode", "off", 0, true},
    {"SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS", "Enabled", "", 0, false},
    {"SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS", "Locked", "", 1, false},
    {"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", "DoHPolicy", "", 1, false},
}};

// True when protection is on or that cannot be ruled out: the service's registry key opens,
// or fails for another reason than "not found", or the service manager knows the service, or
// the settings file cannot be ruled out or loaded, or its settings say Installed.
[[nodiscard]] bool turnedOnOrUnknown(os::System& sys, const Paths& paths);

// The service's command line: the program path quoted as the platform's command-line
// quoting does (in double quotes when it holds a blank), then " service".
[[nodiscard]] std::string servicePath(std::string_view exe);
// Creates the service as defined above with its recovery actions, and starts it. Errors: the
// service manager's (connect, create, recovery actions, start); the non-crash flag's is
// ignored.
[[nodiscard]] base::Status createService(os::System& sys, std::string_view exe);
// Closes the service to everyone but the local system account ("sc.exe sdset"), unless its
// permissions are so already (then nobody but the local system account could set them). The
// tool's error.
[[nodiscard]] base::Status hardenService(os::System& sys);
// Sends the stop control and waits until the service says it stopped or its status cannot
// be read, asking at most 20 times, `poll` apart. Failures end it quietly.
void stopService(os::System& sys, base::Duration poll = std::chrono::milliseconds(250));
// The service manager can be reached and can open the service.
[[nodiscard]] bool serviceRegistered(os::System& sys);
// Start type automatic and command line (trimmed) servicePath(exe) ignoring ASCII case.
[[nodiscard]] bool serviceConfigOK(os::StartType start, std::string_view commandLine,
                                   std::string_view exe);
// Exactly the defined recovery: recoveryActions restarts after recoveryDelay, reset after
// recoveryReset, also on stops with an error code (nonCrash; the self-update's restart
// relies on it).
[[nodiscard]] bool recoveryOK(const os::Recovery& r, bool nonCrash);

struct ServiceRepair {
  bool Repaired = false;          // either of the two below
  bool ConfigRepaired = false;    // start type or command line put back
  bool RecoveryRepaired = false;  // recovery actions or their non-crash flag put back
  bool RecoveryWrong = false;     // they differed from their definition when read
  base::Status Status;
};
// Puts start type and command line back when serviceConfigOK fails, and the recovery actions
// with their non-crash flag when recoveryOK fails (an unreadable flag counts as off). No such
// service: nothing to repair. Errors: connecting, opening the service (other than "not
// found"), reading the configuration, writing it (not repaired), setting the recovery actions
// (the configuration's repair stands).
[[nodiscard]] ServiceRepair repairServiceConfig(os::System& sys, std::string_view exe);

// The service's access list grants exactly what serviceSDDL grants, ACE by ACE, whatever
// the letters or hex form of the rights. No such service: true. Errors: connecting, opening
// it for reading its permissions, reading them.
[[nodiscard]] base::Result<bool> servicePermissionsOK(os::System& sys);
// Whether two SDDL access lists ("D:" and its ACEs; anything before "D:" and from "S:" on is
// ignored, as are the list's flags) hold the same ACEs in the same order. Unreadable text is
// not the same as anything.
[[nodiscard]] bool sameAccessList(std::string_view a, std::string_view b);
// Applies serviceKeySDDL to the service's registry key. The registry's error.
[[nodiscard]] base::Status protectServiceKey(os::System& sys);

// Writes the Apps & Features entry. Errors: creating the key, the first failing text value.
[[nodiscard]] base::Status writeARP(os::System& sys, const Paths& paths);
// The entry's key opens for reading.
[[nodiscard]] bool arpOK(os::System& sys);

// Writes every policy value in order; the first error.
[[nodiscard]] base::Status applyPolicies(os::System& sys);
// Every policy value exists with its type and content.
[[nodiscard]] bool policiesOK(os::System& sys);

// %ProgramData% ("C:\ProgramData" when unset)\Microsoft\Windows\Start Menu\Programs\Hushgate.lnk.
[[nodiscard]] std::string shortcutPath(os::System& sys);
// Creates the Start-menu shortcut to UIExe when that file exists; the outcome is ignored.
void createShortcut(os::System& sys, const Paths& paths);

}  // namespace hushgate::winsys
