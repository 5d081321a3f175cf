// service: the program as the Windows service (in the foreground where there is no service
// manager).
#include <cstdlib>

#include "cmd/hushgate/client.h"
#include "cmd/hushgate/commands.h"
#include "os/system.h"
#include "service/run.h"

namespace hushgate::cmd {

namespace {

// The product's addresses. A test build moves them where end-to-end tests can run the real
// service beside others without privileges: the control API to HUSHGATE_TEST_API_PORT (the
// port its client commands use too), the DNS filter to HUSHGATE_TEST_DNS ("127.0.0.1:PORT",
// no IPv6), and the block page and the held port to free ports.
service::Listen listenAddrs() {
  service::Listen addrs;
#ifdef HUSHGATE_TEST_BUILD
  addrs.APIPort = apiPort();
  if (const char* dns = std::getenv("HUSHGATE_TEST_DNS"); dns != nullptr && *dns != '\0') {
    addrs.DNSv4 = dns;
    addrs.DNSv6.clear();
    addrs.Page = {"127.0.0.1:0"};
    addrs.Hold = {"127.0.0.1:0"};
  }
#endif
  return addrs;
}

}  // namespace

base::Status CmdService(std::span<const std::string>) {
  os::Host host;
  return service::RunService(host.Sys(), listenAddrs());
}

}  // namespace hushgate::cmd
