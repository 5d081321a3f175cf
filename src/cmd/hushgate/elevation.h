// The elevation helpers of the commands that need administrator rights: starting this program
// again elevated, and waiting for Enter before an elevated console window closes.
//
// Used from the command's one thread.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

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

// Writes the result file the window program reads: "OK", or the error's wire text (its
// message code and arguments before the English text; the plain text when it has no code),
// without a line feed, replacing an earlier content through a temporary file.
[[nodiscard]] base::Status writeResultFile(os::System& sys, const std::string& path,
                                           const base::Status& result);

// Where a command needing administrator rights talks. The defaults are the console's.
struct ConsoleEnv {
  std::FILE* Out = stdout;
  std::FILE* In = stdin;
};

// An operation needing administrator rights, given a printer of progress lines.
using AdminOperation =
    std::function<base::Status(const std::function<void(std::string_view)>& logf)>;

// Runs `op` for the command `name` with its options "-elevated" and "-result": elevated, runs
// it, writes the result file when one is named (for "remove-files" the setup folder holding
// it is then removed later) and waits for Enter when started elevated without a result file;
// not elevated, prints "Asking Windows for administrator rights..." and starts the command
// again elevated with "-elevated" added. Errors: the option parser's, the operation's, the
// relaunch's.
[[nodiscard]] base::Status cmdProgram(os::System& sys, std::string_view name,
                                      const AdminOperation& op, std::span<const std::string> args,
                                      const ConsoleEnv& env = {});

// remove-files: cmdProgram with RemoveProgram.
[[nodiscard]] base::Status cmdRemoveFiles(os::System& sys, std::span<const std::string> args,
                                          const ConsoleEnv& env = {});

}  // namespace hushgate::cmd
