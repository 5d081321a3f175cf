// The teardown's pieces: deleting each protection object, and the hidden background command
// that deletes folders still in use once their programs have ended.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/system.h"
#include "state/settings.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

inline constexpr std::string_view SchtasksExe = "schtasks.exe";
inline constexpr std::string_view TaskkillExe = "taskkill.exe";
inline constexpr std::string_view CmdExe = "cmd.exe";
inline constexpr base::Duration PingWait = std::chrono::seconds(2);

// Each deletes one object; errors ignored (a missing object is the aim).
void deleteTask(os::System& sys);
void deleteRescueTask(os::System& sys);
void deleteARP(os::System& sys);
void deleteShortcut(os::System& sys);
void removePolicies(os::System& sys);
void deleteService(os::System& sys);
// Gives administrators full control of the program folder (errors ignored).
void restoreProgramAccess(os::System& sys, const Paths& p);
// Gives administrators full control of the data folder when it exists (errors ignored): the
// folder's owner may, even after the lock-down closed it.
void restoreDataAccess(os::System& sys, const Paths& p);

// The text after "cmd.exe /c" that tries, up to 150 times about 2 s apart, to delete folders
// a and b, and stops once neither exists.
[[nodiscard]] std::string cleanupScript(std::string_view a, std::string_view b);
// The command line of the background deletion, or nothing when a folder's name would change
// what cmd.exe runs (a double quote, or a percent sign it would expand).
[[nodiscard]] std::optional<std::string> cleanupCommand(std::string_view a, std::string_view b);
// Starts the background deletion of the program folder and the data folder.
[[nodiscard]] base::Status scheduleCleanup(os::System& sys, const Paths& p);

}  // namespace hushgate::winsys
