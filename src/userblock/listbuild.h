// The domain syntax check of site blocks and the two embedded lists that drive their
// classification: the critical sites (never blockable by the user) and the popular sites
// (blockable only after a confirmation; the list build refuses a block list that blocks one).
//
// Pure functions; safe on any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hushgate::userblock::listbuild {

// A domain and whether it passed the check.
struct Domain {
  std::string Text;
  bool Valid = false;
};

// Trims, lower-cases (ASCII), drops one trailing dot and a leading "*."; valid when 3 to 253
// characters long with a dot, every label 1 to 63 characters of a-z, 0-9, "-" and "_" that
// neither begins nor ends with "-", and not digits and dots alone (an IPv4 address).
[[nodiscard]] Domain Normalize(std::string_view text);

// The non-empty lines of a list text, each cut at its first "#" and trimmed, in order.
[[nodiscard]] std::vector<std::string> Lines(std::string_view text);

// The embedded lists, through Lines.
[[nodiscard]] std::vector<std::string> Critical();
[[nodiscard]] std::vector<std::string> Popular();

// The embedded list texts themselves.
[[nodiscard]] std::string_view CriticalText();
[[nodiscard]] std::string_view PopularText();

}  // namespace hushgate::userblock::listbuild
