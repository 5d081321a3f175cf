// Enforcement: one pass that compares every protection with how it should be and repairs what
// differs, inside one settings update; Verify, which only reports what is missing.
//
// Thread safety: a pass holds the store's update lock for its whole length (tools included),
// so passes run one after the other. Verify only reads and may run anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "os/system.h"
#include "state/settings.h"
#include "state/store.h"
#include "winsys/adapters.h"
#include "winsys/hosts.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

// The tamper words of a pass, one for each kind of repair. Except
// for the service setting and the hosts file, a repair is counted only when an earlier pass of
// this process had found the object in place (DNSPasses::SeenInPlace). The settings
// store, a layer below, counts its own: state::TamperedFile and state::TamperedVault.
inline constexpr std::string_view TamperServiceSetting = "service setting";
inline constexpr std::string_view TamperHostsFile = "hosts file";
// EnsureGuard's: the program file or the guard copy put back.
inline constexpr std::string_view TamperProgramFile = "program file";
inline constexpr std::string_view TamperGuardCopy = "guard copy";
// An adapter's DNS servers changed away from the filter's.
inline constexpr std::string_view TamperAdapterDNS = "adapter DNS";
// An adapter that was not there at the first complete pass (pointed at the filter at once).
inline constexpr std::string_view TamperNewAdapter = "new adapter";
// The service's recovery actions or their non-crash flag.
inline constexpr std::string_view TamperServiceRecovery = "service recovery";
// The service's permissions (its security descriptor), hardened again.
inline constexpr std::string_view TamperServicePermissions = "service permissions";
// The watchdog or the rescue task missing, or edited (action, trigger, principal, enabled).
inline constexpr std::string_view TamperWatchdogTask = "watchdog task";
inline constexpr std::string_view TamperRescueTask = "rescue task";
// The rescue script edited or its data file missing.
inline constexpr std::string_view TamperRescueFiles = "rescue files";
// One of our six firewall rules disabled, edited or deleted (all six are rebuilt).
inline constexpr std::string_view TamperFirewallRule = "firewall rule";
// A firewall profile switched off.
inline constexpr std::string_view TamperFirewallOff = "firewall off";
// The firewall switched off by policy, or told to ignore local rules (EnableFirewall or
// AllowLocalPolicyMerge 0 in the policy store).
inline constexpr std::string_view TamperFirewallPolicy = "firewall policy";
// A rule of the user's blocking the built-in resolvers (disabled).
inline constexpr std::string_view TamperResolverBlock = "resolver block rule";
// A browser or Windows DNS-over-HTTPS policy value.
inline constexpr std::string_view TamperPolicy = "DoH policy";
// The Apps & Features entry.
inline constexpr std::string_view TamperAppsEntry = "Apps & Features entry";
// Counted by the service's clock loop: time sources that answered far from the running clock.
inline constexpr std::string_view TamperTrustedTime = "internet time";
// Counted by the service: a port it serves on loopback (DNS 53, block page 80, held 443) was
// held by another program when the service went to listen on it.
inline constexpr std::string_view TamperPortHeld = "port held";

// What a pass needs besides the store and the paths. Borrowed for the call.
struct EnforceContext {
  os::System& Sys;
  const Paths& P;
  DNSPasses& Passes;
  // The hosts cleaner's options (its matcher: without one the hosts file is left alone).
  HostsOptions Hosts;
  // The monotonic clock the pass's budget is counted on. Empty: os::SinceBoot.
  std::function<base::Duration()> Clock;
};

// What a whole pass may take, every tool included (each tool gets what is left, and none
// starts once it is spent): well below the installer's 5-minute wait and the service's stop.
inline constexpr base::Duration FullPassLimit = std::chrono::minutes(2);
inline constexpr base::Duration LightPassLimit = std::chrono::minutes(1);

// What kind of pass Enforce runs.
struct EnforceOptions {
  // Also the service, keys, hosts file, policies, guard copy, tasks, entry and rescue files;
  // otherwise only adapter DNS and the firewall.
  bool Full = false;
};

// One pass (full: also the service, keys, hosts file, policies, guard copy, tasks, entry and
// rescue files), run inside one update of `store`. Does nothing when protection is not
// installed or a teardown is in progress; leaves adapter DNS and the firewall alone while paused. A
// step's failure never stops the pass: the failures' texts, joined by "; ", are the error, unless
// saving the settings failed, whose error then takes its place. Changes made by the steps that
// worked are saved either way.
[[nodiscard]] base::Status Enforce(EnforceContext ctx, state::Store& store, EnforceOptions opts);

// The protections that are not in place, in a fixed order ("adapter DNS", "firewall rules",
// "firewall switched on" (a profile off, or the policy store switching it off or ignoring
// local rules), "browser/Windows DoH policies", "watchdog task", "rescue task", "Add/Remove
// Programs entry"); empty when all are.
[[nodiscard]] std::vector<std::string> Verify(os::System& sys);

// Counts one tampering of the kind `word` at `now` (the PC clock), by state::CountTamper: the
// one way the Windows integration and the service count what they put back.
void noteTamper(state::Settings& st, std::string_view word, base::Time now);

}  // namespace hushgate::winsys
