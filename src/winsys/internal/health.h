// Package-internal parts of the health probes (see winsys/health.h): the probes' own DNS
// client (dns_client.cc) and the probe of each kind of resolver. Stateless; safe from any
// thread; each call blocks while it asks.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "state/settings.h"
#include "winsys/health.h"

namespace hushgate::winsys {

// Asks the server at "address:port" over UDP, with the program's own DNS client, for the
// IPv4 and IPv6 addresses of a documentation domain, then of the system maker's main domain,
// each within `perName`; works as soon as one lookup gives an address without error.
[[nodiscard]] bool lookupVia(std::string_view server,
                             base::Duration perName = std::chrono::seconds(3));
// Asks the server at "address:port" for the A record of a fresh name under the filter's canary
// suffix; true when the answer is the filter's own for that name (dnsfilter::CanaryV4), which
// no other server gives.
[[nodiscard]] bool canaryVia(std::string_view server,
                             base::Duration limit = std::chrono::seconds(3));
[[nodiscard]] bool secondaryWorks(const ProbeTargets& targets = {});
// The network's own IPv4 resolvers: the learned ones, then the original static ones, once
// each, without loopback and the built-in resolvers.
[[nodiscard]] std::vector<std::string> networkServers(const state::Settings& s);
[[nodiscard]] bool networkWorks(const state::Settings& s, const ProbeTargets& targets = {});

}  // namespace hushgate::winsys
