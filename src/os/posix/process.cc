#include "os/process.h"

#include <unistd.h>

#include <cstdlib>

namespace hushgate::os {
namespace {

class PosixProcess final : public Process {
 public:
  bool Elevated() override { return geteuid() == 0; }
  std::string Env(std::string_view name) override {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  }
};

}  // namespace

std::unique_ptr<Process> NewProcess() {
  return std::make_unique<PosixProcess>();
}

}  // namespace hushgate::os
