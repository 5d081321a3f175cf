#include "os/console.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace hushgate::os {
namespace {

class posixConsole final : public Console {
 public:
  base::Result<std::string> ReadSecret() override {
    termios old{};
    const bool tty = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    }
    if (!ok) {
      return base::Fail(ErrNoInput);
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return line;
  }
};

}  // namespace

std::unique_ptr<Console> NewConsole() {
  return std::make_unique<posixConsole>();
}

}  // namespace hushgate::os
