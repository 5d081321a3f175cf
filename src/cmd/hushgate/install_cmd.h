// The install command: its options (and the options file the window writes), the relaunch
// with administrator rights, Install, and the result file the window reads.
//
// Used from the command's one thread.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "base/error.h"
#include "base/options.h"
#include "os/system.h"
#include "winsys/install.h"

namespace hushgate::cmd {

// Where the command talks and what kind of build it is. The defaults are the program's own.
struct InstallCommandEnv {
  std::FILE* Out = stdout;
  std::FILE* In = stdin;
  bool IsTestBuild = winsys::TestBuild;
  // Passed to Install (IsTestBuild is set from the field above).
  winsys::InstallHooks Hooks{};
};

// Adds the development and test options to `set`, bound to `o`, in a test build; none in a
// release build: "-dev", "-term-minutes", "-delay-minutes", "-window-minutes",
// "-lease-minutes", "-simulate-av".
void addDevFlags(base::OptionSet& set, winsys::InstallOptions& o, bool testBuild);

// The install command with the arguments after its name. Errors: the option parser's, the
// options file's read or JSON error (the file is deleted either way, and no result file is
// written then), the elevated copy's, Install's.
[[nodiscard]] base::Status cmdInstall(os::System& sys, std::span<const std::string> args,
                                      const InstallCommandEnv& env = {});

}  // namespace hushgate::cmd
