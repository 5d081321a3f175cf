// Pointing every network adapter's DNS at the local filter, giving the original settings
// back, and noticing changes cheaply. The adapter logic itself is package-internal
// (internal/adapters.h); the service and the watchdog use what is here.
//
// Thread safety: DNSPasses is safe for concurrent use. PauseDNS and FlushDNSCache block while
// their tools run.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "os/system.h"
#include "state/settings.h"

namespace hushgate::winsys {

// A full pointing pass runs at least this often, even when nothing seems changed.
inline constexpr base::Duration fullPassEvery = std::chrono::seconds(300);

// What the passes of this process saw: the registry signature of the adapters' DNS settings
// as of the last successful pointing pass and when it was taken, and which protections were
// found in place. One per process, kept only in memory, so that after a restart the first
// pass is always full, and only an object found in place by an earlier pass counts as
// tampered with when it is repaired: never the first setting-up, the definitions of a newly
// updated program, or this process's own pause.
class DNSPasses {
 public:
  DNSPasses() = default;
  DNSPasses(const DNSPasses&) = delete;
  DNSPasses& operator=(const DNSPasses&) = delete;

  // Records whether the object `what` is in place now; returns whether it was found in place
  // before. Names beginning with networkObject belong to adapter DNS and the firewall rules,
  // which a pause gives back on purpose.
  bool SeenInPlace(std::string_view what, bool inPlace);

 private:
  friend bool dnsUnchanged(os::System& sys, DNSPasses& passes);
  friend void rememberDNSState(os::System& sys, DNSPasses& passes, bool ok);
  friend void ForceFullPass(os::System& sys, DNSPasses& passes);

  std::mutex sigMu;
  std::string lastSig;                         // guarded by sigMu; empty: none remembered
  base::Time lastFull;                         // guarded by sigMu
  std::set<std::string, std::less<>> inPlace;  // guarded by sigMu
};

// The prefix of the SeenInPlace names of adapter DNS and firewall rules.
inline constexpr std::string_view networkObject = "net:";

// The next pointing pass is a full one, and adapter DNS and firewall rules count as not yet
// found in place (after a pause ends: the pause gave them back).
void ForceFullPass(os::System& sys, DNSPasses& passes);

// Gives every present adapter its original DNS settings back, deletes the two DNS firewall
// rules and flushes the DNS cache. Returns the restoring error.
[[nodiscard]] base::Status PauseDNS(os::System& sys, const state::Settings& s);

// Empties the system's DNS cache; failures are ignored.
void FlushDNSCache(os::System& sys);

}  // namespace hushgate::winsys
