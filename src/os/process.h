// Facts about the current process: whether it runs elevated, its environment and its program
// file, starting the program again with administrator rights, and ending another process.
// Implementations are safe for concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hushgate::os {

class Process {
 public:
  virtual ~Process() = default;
  // Windows: the process token is elevated. POSIX: the effective user is root.
  [[nodiscard]] virtual bool Elevated() = 0;
  // The environment variable `name` (UTF-8), empty when unset.
  [[nodiscard]] virtual std::string Env(std::string_view name) = 0;
  // The full path of the running program's file (UTF-8). Windows: the module file name;
  // POSIX: /proc/self/exe. The system's error.
  [[nodiscard]] virtual base::Result<std::string> ExePath() = 0;
  // Starts the running program again with `args`, elevated through the system's elevation
  // prompt (the shell's "runas" verb), in the current working folder, as a normal window;
  // waits for it to end and returns its exit code. The shell's error (the prompt declined:
  // ErrAccessDenied); POSIX: ErrUnavailable.
  [[nodiscard]] virtual base::Result<int> RunElevated(std::span<const std::string> args) = 0;
  // As RunElevated, but returns once the elevated copy was started, without waiting for it.
  [[nodiscard]] virtual base::Status StartElevated(std::span<const std::string> args) = 0;
  // Ends the process `pid` at once with `exitCode`, as one holding the right to end it
  // (Windows: OpenProcess for PROCESS_TERMINATE, then TerminateProcess). ErrNotFound when no
  // process has that id (Windows answers "The parameter is incorrect." for it, and for the
  // idle process 0); ErrAccessDenied when the caller may not end it (a process of the system,
  // another account's without the debug privilege, or one already ending); POSIX:
  // ErrUnavailable.
  [[nodiscard]] virtual base::Status End(std::uint32_t pid, std::uint32_t exitCode) = 0;
};

[[nodiscard]] std::unique_ptr<Process> NewProcess();

}  // namespace hushgate::os
