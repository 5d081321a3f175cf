#pragma once

#include <string_view>

#include "blocklist/name.h"

namespace hushgate::blocklist {

// Calls `has` with the hash of each suffix of the normalized name (cut at dots), longest
// first, and returns the first suffix it accepts: the walk of the list and the overlay.
template <typename Has>
Verdict WalkSuffixes(std::string_view candidate, const Has& has) {
  while (!candidate.empty()) {
    if (has(Hash(candidate))) {
      return Verdict::Hit(candidate);
    }
    const auto dot = candidate.find('.');
    if (dot == std::string_view::npos) {
      break;
    }
    candidate.remove_prefix(dot + 1);
  }
  return {};
}

}  // namespace hushgate::blocklist
