// Pointing every network adapter's DNS at the local filter, giving the original settings
// back, and noticing changes cheaply. The adapter logic itself is package-internal
// (internal/adapters.h); the service and the watchdog use what is here.
//
// Thread safety: DNSPasses is safe for concurrent use. PauseDNS and FlushDNSCache block while
// their tools run.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "os/system.h"
#include "state/settings.h"

namespace hushgate::winsys {

// A full pointing pass runs at least this often, even when nothing seems changed.
inline constexpr base::Duration fullPassEvery = std::chrono::seconds(300);

// What the last successful pointing pass saw: the registry signature of the adapters' DNS
// settings and when it was taken. One per process, kept only in memory, so that after a
// restart the first pass is always full.
class DNSPasses {
 public:
  DNSPasses() = default;
  DNSPasses(const DNSPasses&) = delete;
  DNSPasses& operator=(const DNSPasses&) = delete;

 private:
  friend bool dnsUnchanged(os::System& sys, DNSPasses& passes);
  friend void rememberDNSState(os::System& sys, DNSPasses& passes, bool ok);

  std::mutex sigMu;
  std::string lastSig;  // guarded by sigMu; empty: none remembered
  base::Time lastFull;  // guarded by sigMu
};

// The next pointing pass is a full one (after a pause ends).
void ForceFullPass(os::System& sys, DNSPasses& passes);

// Gives every present adapter its original DNS settings back, deletes the two DNS firewall
// rules and flushes the DNS cache. Returns the restoring error.
[[nodiscard]] base::Status PauseDNS(os::System& sys, const state::Settings& s);

// Empties the system's DNS cache; failures are ignored.
void FlushDNSCache(os::System& sys);

}  // namespace hushgate::winsys
