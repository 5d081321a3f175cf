// Where the DNS filter forwards what it does not refuse, whether name resolution works and
// where it breaks, and the hosts-file cleaner that takes out lines pointing blocked sites
// elsewhere.
//
// The tables are constant. The probes and the cleaner keep no state and run on the calling
// thread; a probe blocks for up to 6 s per server it asks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "blocklist/matcher.h"
#include "failsafe/failsafe.h"
#include "os/system.h"
#include "state/settings.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// The built-in family-filtering resolvers, in the order they are asked.
inline constexpr std::array<std::string_view, 2> UpstreamV4 = {"1.1.1.3", "1.0.0.3"};
inline constexpr std::array<std::string_view, 2> UpstreamV6 = {"2606:4700:4700::1113",
                                                               "2606:4700:4700::1003"};
inline constexpr std::uint16_t DNSPort = 53;

// The canonical text of `address` (IPv4 dotted; IPv6 shortest lower case; an IPv4-mapped
// IPv6 address as IPv4; a zone dropped) when it can serve as an upstream resolver: not
// unspecified, loopback, link-local, multicast or site-local IPv6 (fec0::/10).
[[nodiscard]] std::optional<std::string> UsableUpstream(std::string_view address);

// Every address of every list in `learned` that is a usable resolver in a private range and
// not one of `ours`, once each, sorted as text. A public address is never an extra: neither
// an upstream of the filter nor a hole in the firewall rules.
[[nodiscard]] std::vector<std::string> ExtraUpstreams(
    const std::map<std::string, std::vector<std::string>>& learned,
    const std::vector<std::string>& ours);

// The built-in resolvers (UpstreamV4, then UpstreamV6), then ExtraUpstreams of the learned
// ones, each as "address:53" ("[address]:53" for IPv6): the DNS filter's upstream list.
[[nodiscard]] std::vector<std::string> UpstreamAddrs(const state::Settings& s);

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

struct HostsOptions {
  // The full matcher chain; without one the cleaner does nothing. Borrowed for the call.
  const blocklist::Matcher* Matcher = nullptr;
  // Waits between write attempts; default: sleeps.
  std::function<void(base::Duration)> Sleep;
};
inline constexpr int HostsWriteAttempts = 5;
inline constexpr base::Duration HostsWritePause = std::chrono::milliseconds(500);

// Removes the hosts file's lines that send a blocked name anywhere but a null or loopback
// address, keeping the first original as "hosts.original" in the data folder. A read-only,
// hidden or system file is written with those attributes cleared, and gets them back after.
// Returns how many lines went. Errors: the read error (nothing changed), the error clearing
// the attributes, or the last of HostsWriteAttempts write errors.
[[nodiscard]] base::Result<int> CleanHosts(os::System& sys, const Paths& paths,
                                           const HostsOptions& opts);

}  // namespace hushgate::winsys
