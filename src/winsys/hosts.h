// The hosts-file cleaner: takes out the hosts file's lines that point blocked sites (or the
// trusted clock's sources) elsewhere.
//
// Keeps no state and runs on the calling thread; it waits between write attempts.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "base/time.h"
#include "blocklist/matcher.h"
#include "os/system.h"
#include "winsys/paths.h"

namespace hushgate::winsys {

struct HostsOptions {
  // The full matcher chain; without one the cleaner does nothing. Borrowed for the call.
  const blocklist::Matcher* Matcher = nullptr;
  // Waits between write attempts; default: base::Pause.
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
