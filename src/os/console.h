// The console of a command-line process: reading a secret typed by the user.
// Implementations are used from one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace hushgate::os {

inline constexpr base::Fixed ErrNoInput{"no input"};

class Console {
 public:
  virtual ~Console() = default;
  // One line from the standard input without its line end, not echoed when the input is a
  // terminal (echo is restored afterwards). ErrNoInput at the end of the input.
  [[nodiscard]] virtual base::Result<std::string> ReadSecret() = 0;
};

// This process's console: termios on POSIX, the console mode on Windows.
[[nodiscard]] std::unique_ptr<Console> NewConsole();

}  // namespace hushgate::os
