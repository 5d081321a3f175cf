// Facts about the current process: whether it runs elevated, and its environment.
// Implementations are safe for concurrent calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace hushgate::os {

class Process {
 public:
  virtual ~Process() = default;
  // Windows: the process token is elevated. POSIX: the effective user is root.
  [[nodiscard]] virtual bool Elevated() = 0;
  // The environment variable `name` (UTF-8), empty when unset.
  [[nodiscard]] virtual std::string Env(std::string_view name) = 0;
};

[[nodiscard]] std::unique_ptr<Process> NewProcess();

}  // namespace hushgate::os
