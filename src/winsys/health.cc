#include "winsys/health.h"

#include <algorithm>
#include <set>

#include "winsys/internal/health.h"
#include "winsys/internal/upstream.h"

namespace hushgate::winsys {

bool secondaryWorks(const ProbeTargets& targets) {
  std::vector<std::string> servers = targets.Secondary;
  if (servers.empty()) {
    for (std::string_view a : UpstreamV4) {
      servers.push_back(withPort(a, DNSPort));
    }
  }
  return std::any_of(servers.begin(), servers.end(),
                     [&](const std::string& s) { return lookupVia(s, targets.PerName); });
}

std::vector<std::string> networkServers(const state::Settings& s) {
  std::set<std::string> skip = {"127.0.0.1", "::1"};
  for (std::string_view a : UpstreamV4) {
    skip.emplace(a);
  }
  for (std::string_view a : UpstreamV6) {
    skip.emplace(a);
  }
  std::vector<std::string> out;
  const auto consider = [&](const std::string& addr) {
    auto c = UsableUpstream(addr);
    if (!c || skip.contains(*c) || c->find(':') != std::string::npos) {
      return;
    }
    skip.insert(*c);
    out.push_back(std::move(*c));
  };
  for (const auto& [guid, list] : s.LearnedDNS) {
    std::for_each(list.begin(), list.end(), consider);
  }
  for (const auto& [guid, orig] : s.OriginalDNS) {
    std::for_each(orig.V4.begin(), orig.V4.end(), consider);
  }
  return out;
}

bool networkWorks(const state::Settings& s, const ProbeTargets& targets) {
  for (const std::string& a : networkServers(s)) {
    if (lookupVia(withPort(a, targets.NetworkPort), targets.PerName)) {
      return true;
    }
  }
  return false;
}

bool FilterWorks(const ProbeTargets& targets) {
  // Whatever answers the filter's address must be the filter, and it must resolve real names.
  return canaryVia(targets.Filter, targets.PerName) && lookupVia(targets.Filter, targets.PerName);
}

failsafe::Probe CheckHealth(const state::Settings& s, const ProbeTargets& targets) {
  failsafe::Probe p;
  p.Filter = FilterWorks(targets);
  p.Secondary = secondaryWorks(targets);
  p.Network = networkWorks(s, targets);
  return p;
}

}  // namespace hushgate::winsys
