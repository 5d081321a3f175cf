#include "os/system.h"

namespace hushgate::os {

Host::Host()
    : run_(NewRunner()),
      reg_(NewRegistry()),
      proc_(NewProcess()),
      resolve_(NewResolver()),
      fs_(NewFiles()),
      services_(NewServiceManager()),
      sys_{.Run = *run_,
           .Reg = *reg_,
           .Proc = *proc_,
           .Resolve = *resolve_,
           .FS = *fs_,
           .NewHttp = [](HttpOptions o) { return NewHttpClient(std::move(o)); },
           .Now = [] { return base::Now(); },
           .Services = *services_} {}

}  // namespace hushgate::os
