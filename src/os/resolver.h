// The system's own name lookup (Windows: GetAddrInfoEx; POSIX: getaddrinfo_a), bounded in
// time, with "the name does not exist" told apart from every other failure.
// Implementations are safe for concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hushgate::os {

// The resolver answered that the name does not exist (or has no addresses).
inline constexpr base::Fixed ErrNameNotFound{"name not found"};
// No answer within the time limit.
inline constexpr base::Fixed ErrLookupTimeout{"lookup timed out"};
// Any other failure of the lookup.
inline constexpr base::Fixed ErrLookupFailed{"lookup failed"};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The IPv4 and IPv6 addresses of `name` in canonical text form, in the order the system
  // gave them, each once. Fails with ErrNameNotFound, ErrLookupTimeout or ErrLookupFailed,
  // wrapped with the name.
  [[nodiscard]] virtual base::Result<std::vector<std::string>> Lookup(
      std::string_view name, std::chrono::milliseconds timeout) = 0;
};

[[nodiscard]] std::unique_ptr<Resolver> NewResolver();

}  // namespace hushgate::os
