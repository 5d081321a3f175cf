#include "os/service_manager.h"

namespace hushgate::os {
namespace {

class NoServiceManager final : public ServiceManager {
 public:
  base::Result<std::unique_ptr<ServiceConnection>> Connect(ConnectOptions) override {
    return base::Fail(base::WrapAs(
        base::Error(ErrUnavailable),
        "connect to the service control manager: the service control manager runs on Windows "
        "only"));
  }
};

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager() {
  return std::make_unique<NoServiceManager>();
}

}  // namespace hushgate::os
