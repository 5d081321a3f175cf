// Starting system tools: one program with arguments, no window, standard output and standard
// error collected together through one pipe in the order they arrive, and its exit code.
// Every run has a time limit. The program and every process it starts run as one group
// (Windows: a job object that ends them all when it closes, also when this process ends;
// POSIX: a process group), which is ended when the limit passes and when the run is over.
//
// Implementations are stateless and safe for concurrent calls. Texts are UTF-8.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "os/errors.h"

namespace hushgate::os {

struct Exit {
  int Code = 0;  // the tool's exit code
  // Standard output and standard error, interleaved as written, in UTF-8 (on Windows
  // converted from the OEM code page that console tools write to a pipe in).
  std::string Output;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `tool` with `args`, each passed as one argument whatever it contains. On Windows
  // `tool` must be a full path: a bare name would be looked up in the program's folder and
  // the current folder before the System folder (POSIX: a name is looked up on PATH). A tool
  // that ended within `limit` is an Exit whatever its code. Errors: ErrTimedOut (it ran past
  // `limit` and was ended with everything it started); when it could not be started,
  // ErrNotFound (no such program, or not a full path), ErrAccessDenied or ErrSystem; each
  // wrapped with the tool's name.
  [[nodiscard]] virtual base::Result<Exit> Run(std::string_view tool,
                                               std::span<const std::string> args,
                                               base::Duration limit) = 0;
  // Starts `tool` with `commandLine` exactly as given (the whole command line, beginning with
  // the tool's name; on Windows the program parses it itself, as cmd.exe does), hidden,
  // without a console, in a new process group and outside the jobs of Run where Windows
  // allows it, with the System folder as its current folder (so that it keeps no folder of the
  // caller's in use), and returns without waiting: the program may outlive this process. Errors as
  // Run's start errors; ErrUnavailable where there is no such start (POSIX).
  [[nodiscard]] virtual base::Status Start(std::string_view tool, std::string_view commandLine) = 0;
  // The folder of the system's own tools (Windows: GetSystemDirectory; POSIX: /usr/bin).
  [[nodiscard]] virtual std::string SystemDir() = 0;
};

// This platform's runner: CreateProcess with the window hidden on Windows, posix_spawn on
// POSIX; the child's standard input is the null device.
[[nodiscard]] std::unique_ptr<Runner> NewRunner();

}  // namespace hushgate::os
