// Whether name resolution works and where it breaks: the local filter, the built-in
// resolvers, the network's own resolvers. What the fault tracker (failsafe) decides on.
//
// The probes keep no state and run on the calling thread; a probe blocks for up to 6 s per
// server it asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "failsafe/failsafe.h"
#include "state/settings.h"
#include "winsys/upstream.h"

namespace hushgate::winsys {

// Where the health probes ask. The defaults are the real ones; tests point them at stubs.
struct ProbeTargets {
  std::string Filter = "127.0.0.1:53";
  // Empty means UpstreamV4 on DNSPort.
  std::vector<std::string> Secondary;
  // The port on which the network's own resolvers are asked.
  std::uint16_t NetworkPort = DNSPort;
  // Time limit of each of the two lookups per server.
  base::Duration PerName = std::chrono::seconds(3);
};

// The local filter answers: the server at the filter's address gives the filter's own answer
// for a fresh canary name (so another program holding the address is not taken for the
// filter), and resolves real names.
[[nodiscard]] bool FilterWorks(const ProbeTargets& targets = {});
// Filter, then the built-in resolvers, then the network's own IPv4 resolvers, one after
// another.
[[nodiscard]] failsafe::Probe CheckHealth(const state::Settings& s,
                                          const ProbeTargets& targets = {});

}  // namespace hushgate::winsys
