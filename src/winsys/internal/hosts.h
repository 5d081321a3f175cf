// Package-internal parts of the hosts-file cleaner (see winsys/hosts.h): where the hosts file
// is and what of it goes. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "blocklist/matcher.h"
#include "os/system.h"
#include "winsys/hosts.h"

namespace hushgate::winsys {

// Where Windows looks for the hosts file's folder: an expandable string, by default
// "%SystemRoot%\System32\drivers\etc".
inline constexpr std::string_view TcpipParameters =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr std::string_view DataBasePath = "DataBasePath";
// The longest text an expansion of environment variables gives on Windows, in characters.
inline constexpr std::size_t MaxExpandedPath = 32767;

// `text` with each %NAME% whose `env` is not empty replaced by it, as Windows expands an
// expandable registry string: an unknown name and a lone "%" stay as they are. Nothing when
// the result would be longer than MaxExpandedPath.
[[nodiscard]] std::optional<std::string> expandEnv(
    std::string_view text, const std::function<std::string(std::string_view)>& env);
// The hosts file Windows reads: "hosts" in the folder the Tcpip DataBasePath value names
// (environment variables expanded), or %SystemRoot%\System32\drivers\etc\hosts
// ("C:\Windows" when unset) when that value is missing, empty or too long.
[[nodiscard]] std::string hostsPath(os::System& sys);
// The text without the lines that map a name `m` blocks to an address other than 0.0.0.0,
// 127.0.0.1, ::1 or ::, or that map one of the trusted clock's sources (trustedtime::
// DefaultHosts) to any address, and how many lines went. Lines end at LF, as Windows reads
// them; the kept lines keep their own line ends (CR LF or LF).
[[nodiscard]] std::pair<std::string, int> cleanHostsText(std::string_view text,
                                                         const blocklist::Matcher& m);

}  // namespace hushgate::winsys
