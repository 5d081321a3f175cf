// The platform boundary as one value: every OS facility that the Windows integration, the
// service and the commands use, passed by reference (`os::System&`), never reached through a
// global. A System only borrows its parts; whoever builds it owns them and keeps them alive
// for as long as the System is used: Host for the real machine, the simulated Windows of the
// tests for theirs.
//
// Every part is always present. Where the platform lacks a facility (the registry outside
// Windows) the part is there and fails each call with ErrUnavailable, so callers handle it
// like any other error.
//
// The parts are safe for concurrent calls; so is a System.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "os/files.h"
#include "os/http_client.h"
#include "os/process.h"
#include "os/registry.h"
#include "os/resolver.h"
#include "os/runner.h"
#include "os/service_manager.h"

namespace hushgate::os {

struct System {
  Runner& Run;
  Registry& Reg;
  Process& Proc;
  Resolver& Resolve;
  Files& FS;
  // Makes an HTTP client with these options (clients are immutable once made).
  std::function<std::unique_ptr<HttpClient>(HttpOptions)> NewHttp;
  // The PC clock (wall time at the local offset). Not for lock decisions.
  std::function<base::Time()> Now;
  ServiceManager& Services;
};

// The real machine's parts and the System over them.
class Host {
 public:
  Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  System& Sys() { return sys_; }

 private:
  std::unique_ptr<Runner> run_;
  std::unique_ptr<Registry> reg_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<Resolver> resolve_;
  std::unique_ptr<Files> fs_;
  std::unique_ptr<ServiceManager> services_;
  System sys_;
};

}  // namespace hushgate::os
