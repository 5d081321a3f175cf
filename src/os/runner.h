// Starting system tools: one program with arguments, no window, standard output and standard
// error collected together through one pipe in the order they arrive, and its exit code.
// There is no time limit; Run returns when the tool has ended and its output is closed.
//
// Implementations are stateless and safe for concurrent calls. Texts are UTF-8.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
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
  // Runs `tool` (a file name looked up on the search path, or a path) with `args`, each
  // passed as one argument whatever it contains. A tool that ran is an Exit whatever its
  // code; the error cases are those where it could not be started: ErrNotFound (no such
  // program), ErrAccessDenied or ErrSystem, wrapped with the tool's name.
  [[nodiscard]] virtual base::Result<Exit> Run(std::string_view tool,
                                               std::span<const std::string> args) = 0;
};

// This platform's runner: CreateProcess with the window hidden on Windows, posix_spawn on
// POSIX; the child's standard input is the null device.
[[nodiscard]] std::unique_ptr<Runner> NewRunner();

}  // namespace hushgate::os
