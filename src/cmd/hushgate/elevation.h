// The elevation helpers of the commands that need administrator rights: starting this program
// again elevated, and waiting for Enter before an elevated console window closes.
//
// Used from the command's one thread.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "base/error.h"
#include "os/system.h"

namespace hushgate::cmd {

// "Asking Windows for administrator rights..." is the caller's to print.
// Starts this program elevated with `args` (the command's name first, "-elevated" last), waits
// for it and fails with "the elevated <command> ended with exit status N" when it did not end
// with 0. The shell's error (the prompt declined) as it came; ErrUnavailable off Windows.
[[nodiscard]] base::Status relaunchElevated(os::System& sys, std::span<const std::string> args);

// Prints "\nPress Enter to close this window..." to `out` and reads `in` up to and including
// the next line feed (or its end).
void pause(std::FILE* out = stdout, std::FILE* in = stdin);

}  // namespace hushgate::cmd
