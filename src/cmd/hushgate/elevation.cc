#include "cmd/hushgate/elevation.h"

#include <utility>

#include <fmt/format.h>

namespace hushgate::cmd {

base::Status relaunchElevated(os::System& sys, std::span<const std::string> args) {
  auto code = sys.Proc.RunElevated(args);
  if (!code) {
    return std::unexpected(std::move(code.error()));
  }
  if (*code != 0) {
    return base::Fail(base::Errorf("the elevated {} ended with exit status {}",
                                   args.empty() ? std::string() : args.front(), *code));
  }
  return {};
}

void pause(std::FILE* out, std::FILE* in) {
  std::fputs("\nPress Enter to close this window...", out);
  std::fflush(out);
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
  }
}

}  // namespace hushgate::cmd
