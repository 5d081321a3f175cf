// Starting system tools the one way the Windows integration does it, and putting outside
// values into PowerShell scripts safely.
//
// Stateless; safe to call from any thread. `run` blocks until the tool ends.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/runner.h"

namespace hushgate::winsys {

// The cause of a tool's error when it ran and ended with a non-zero exit code
// ("exit status 5").
inline constexpr base::Fixed ErrExitStatus{"exit status"};

// What a tool printed, and whether it succeeded.
struct Ran {
  std::string Output;  // standard output and error as collected, untrimmed, in both cases
  // On failure "<tool> <args joined by blanks>: <cause>: <output trimmed>"; the cause (an
  // os:: start error or ErrExitStatus) stays findable.
  base::Status Status;
  explicit operator bool() const { return Status.has_value(); }
};

[[nodiscard]] Ran run(os::Runner& runner, std::string_view tool, std::span<const std::string> args);
// "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>".
[[nodiscard]] Ran powershell(os::Runner& runner, std::string_view script);
// "netsh advfirewall firewall <args>".
[[nodiscard]] Ran netsh(os::Runner& runner, std::span<const std::string> args);

// A PowerShell single-quoted literal of `text`: every quotation mark the shell ends such a
// literal with (' and the typographic ‘ ’ ‚ ‛) is doubled.
[[nodiscard]] std::string psq(std::string_view text);
// "(" + the psq forms joined by "," + ")"; "()" for none.
[[nodiscard]] std::string psList(std::span<const std::string> items);

}  // namespace hushgate::winsys
