#include "os/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "os/errors.h"

namespace hushgate::os {
namespace {

class PosixProcess final : public Process {
 public:
  bool Elevated() override { return geteuid() == 0; }
  std::string Env(std::string_view name) override {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  }
  base::Result<std::string> ExePath() override {
    std::string buf(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) {
      const int err = n < 0 ? errno : ENAMETOOLONG;
      return base::Fail(base::WrapAs(
          base::Error(err == ENOENT ? ErrNotFound : ErrSystem),
          fmt::format("read link /proc/self/exe: {} (errno {})", std::strerror(err), err)));
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  base::Result<int> RunElevated(std::span<const std::string>) override {
    return base::Fail(
        base::WrapAs(base::Error(ErrUnavailable), "start elevated: runs on Windows only"));
  }
  base::Status StartElevated(std::span<const std::string>) override {
    return base::Fail(
        base::WrapAs(base::Error(ErrUnavailable), "start elevated: runs on Windows only"));
  }
  // Only the Windows watchdog ends a process, one that the service manager names.
  base::Status End(std::uint32_t pid, std::uint32_t) override {
    return base::Fail(base::WrapAs(base::Error(ErrUnavailable),
                                   fmt::format("end process {}: runs on Windows only", pid)));
  }
};

}  // namespace

std::unique_ptr<Process> NewProcess() {
  return std::make_unique<PosixProcess>();
}

}  // namespace hushgate::os
