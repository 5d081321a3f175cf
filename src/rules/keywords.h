// Keyword rules: a name is adult when its top-level domain is an adult one ("xxx", "porn",
// "adult", "sex") or one of its other labels carries an adult word. Constant tables; every
// function is pure and safe on any number of threads, and allocates nothing.
#pragma once

#include <string_view>

#include "blocklist/matcher.h"

namespace hushgate::rules {

// The keyword decision for `name` (trimmed, lower-cased, one trailing dot dropped first).
// The entry is the site: the last two labels for an adult top-level domain, else the first
// label (from the left) that hits and every label after it. Names of one label never match.
[[nodiscard]] blocklist::Verdict Name(std::string_view name);
// The same for a name that is already normalized.
[[nodiscard]] blocklist::Verdict NormalizedName(std::string_view name);

// Whether one label carries an adult word: after removing every "odporn", it contains a
// strong word anywhere or one of its hyphen-separated parts equals a token word.
[[nodiscard]] bool Hit(std::string_view label);

}  // namespace hushgate::rules
