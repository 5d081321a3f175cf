// The commands of HushgateService and their dispatch. The first argument names the command;
// the rest belongs to it.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace hushgate::cmd {

// Runs the command named by args[0] with the rest of the arguments and returns the process's
// exit status: 2 with the usage text on the standard error stream for no or an unknown
// command, 1 with an "error: " line when the command fails, else 0.
[[nodiscard]] int Dispatch(std::span<const std::string> args);

// The usage text, printed as it is.
extern const char* const UsageText;

// The DNS test mode: the built-in list, the DNS filter and the block page on test addresses.
[[nodiscard]] base::Status DevDNS(std::span<const std::string> args);

// status and uninstall: clients of the running service's control API.
[[nodiscard]] base::Status CmdStatus(std::span<const std::string> args);
[[nodiscard]] base::Status CmdUninstall(std::span<const std::string> args);

// install: turns protection on (install_cmd.h).
[[nodiscard]] base::Status CmdInstall(std::span<const std::string> args);

// remove-files: takes the idle program off the PC, with administrator rights.
[[nodiscard]] base::Status CmdRemoveFiles(std::span<const std::string> args);

// The service itself: started by the service manager; in the foreground where there is none.
[[nodiscard]] base::Status CmdService(std::span<const std::string> args);

// One run of the watchdog (watchdog_cmd.h).
[[nodiscard]] base::Status CmdWatchdog(std::span<const std::string> args);

}  // namespace hushgate::cmd
