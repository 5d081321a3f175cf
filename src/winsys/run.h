// Starting system tools the one way the Windows integration does it (by their full path in
// the System folder, each run with a time limit), and putting outside values into PowerShell
// scripts safely.
//
// Stateless; safe to call from any thread. `run` blocks until the tool ends or its limit
// passes.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/runner.h"
#include "os/system.h"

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

// A runner that gives each tool at most what is left of a budget counted from its making by
// `clock` (a monotonic clock), and starts none once the budget is spent: the run fails at once
// with an os::ErrTimedOut error. So a pass of many tools ends within its budget whatever hangs.
// Borrows `inner`, which must outlive it.
class BoundedRunner final : public os::Runner {
 public:
  BoundedRunner(os::Runner& inner, std::function<base::Duration()> clock, base::Duration budget);
  [[nodiscard]] base::Result<os::Exit> Run(std::string_view tool, std::span<const std::string> args,
                                           base::Duration limit) override;
  [[nodiscard]] base::Status Start(std::string_view tool, std::string_view commandLine) override;
  [[nodiscard]] std::string SystemDir() override;

 private:
  os::Runner& inner_;
  const std::function<base::Duration()> clock_;
  const base::Duration budget_;
  const base::Duration deadline_;
};

// `sys` with `run` in place of its runner (the rest borrowed from `sys`).
[[nodiscard]] os::System withRunner(os::System& sys, os::Runner& run);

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
