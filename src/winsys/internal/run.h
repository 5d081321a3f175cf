// Starting system tools the one way the Windows integration does it (by their full path in
// the System folder, each run with a time limit), and putting outside values into PowerShell
// scripts safely.
//
// Stateless; safe to call from any thread. `run` blocks until the tool ends or its limit
// passes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/runner.h"

namespace hushgate::winsys {

// The cause of a tool's error when it ran and ended with a non-zero exit code
// ("exit status 5").
inline constexpr base::Fixed ErrExitStatus{"exit status"};

// The system tools, by their place in the System folder ("\\" separates folders).
inline constexpr std::string_view IcaclsExe = "icacls.exe";
inline constexpr std::string_view IpconfigExe = "ipconfig.exe";
inline constexpr std::string_view NetshExe = "netsh.exe";
inline constexpr std::string_view PowerShellExe = "WindowsPowerShell\\v1.0\\powershell.exe";

// How long a quick tool (ipconfig, netsh, icacls) may run.
inline constexpr base::Duration ToolLimit = std::chrono::seconds(60);
// How long a PowerShell script over the network cmdlets may run: CIM calls can hang.
inline constexpr base::Duration ScriptLimit = std::chrono::minutes(2);

// What a tool printed, and whether it succeeded.
struct Ran {
  std::string Output;  // standard output and error as collected, untrimmed, in both cases
  // On failure "<tool> <args joined by blanks>: <cause>: <output trimmed>"; the cause (an
  // os:: start error or ErrExitStatus) stays findable.
  base::Status Status;
  explicit operator bool() const { return Status.has_value(); }
};

// `tool` ("a\\b.exe") under the System folder, joined by this platform's path join.
[[nodiscard]] std::string systemTool(os::Runner& runner, std::string_view tool);
// Runs the tool at `tool` under the runner's System folder, ended after `limit` (the cause is
// then os::ErrTimedOut). Error texts name the tool by its file name.
[[nodiscard]] Ran run(os::Runner& runner, std::string_view tool, std::span<const std::string> args,
                      base::Duration limit);
// "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>".
[[nodiscard]] Ran powershell(os::Runner& runner, std::string_view script, base::Duration limit);
// "netsh.exe advfirewall firewall <args>".
[[nodiscard]] Ran netsh(os::Runner& runner, std::span<const std::string> args,
                        base::Duration limit);

// A PowerShell single-quoted literal of `text`: every quotation mark the shell ends such a
// literal with (' and the typographic ‘ ’ ‚ ‛) is doubled.
[[nodiscard]] std::string psq(std::string_view text);
// "(" + the psq forms joined by "," + ")"; "()" for none.
[[nodiscard]] std::string psList(std::span<const std::string> items);

}  // namespace hushgate::winsys
