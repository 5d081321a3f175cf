// What the two Resolver implementations share: the form of a failed lookup and the answer made
// from the addresses the system gave.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hushgate::os::internal {

// A failed lookup of `name`: `kind`, with the name and the system's `text`.
[[nodiscard]] std::unexpected<base::Error> LookupFailure(const base::Fixed& kind,
                                                         std::string_view name,
                                                         std::string_view text);

// The answer for `name` from the addresses in the order the system gave them: each once.
// Fails with ErrNameNotFound when there is none.
[[nodiscard]] base::Result<std::vector<std::string>> Answer(std::string_view name,
                                                            std::vector<std::string> found);

}  // namespace hushgate::os::internal
