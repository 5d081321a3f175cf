// The user's own site blocks: turns what the user typed (a domain, a web address, an address
// with user name or port) into one domain and classifies it before it is added.
//
// Pure functions apart from the matcher call; safe on any number of threads when the matcher
// is.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocklist/matcher.h"
#include "userblock/listbuild.h"

namespace hushgate::userblock {

// At most this many sites come out of Clean, and at most this many user blocks are stored.
inline constexpr std::size_t MaxBlocks = 500;
// How long after adding a block the user may still undo it.
inline constexpr std::chrono::minutes UndoWindow{10};

enum class Verdict {
  Invalid,   // not a website address
  Critical,  // blocking it would block a critical site (Site)
  Already,   // blocked already (Entry)
  Popular,   // blocking it would block a popular site (Site); needs a confirmation
  Ok,        // can be blocked
  Full,      // the user has MaxBlocks blocks already (decided by the control API, not Check)
};

// "invalid", "critical", "already", "popular", "ok", "full".
[[nodiscard]] std::string_view Text(Verdict v);

struct Result {
  userblock::Verdict Verdict = Verdict::Invalid;
  std::string Domain;  // the normalized domain; empty for Invalid
  std::string Entry;   // the matcher's entry that blocks the domain already
  std::string Site;    // the critical or popular site that blocking would hit
};

// The result as the JSON object {"verdict","domain","entry","site"}, empty members left out.
[[nodiscard]] std::string ToJSON(const Result& r);

// The domain of a user input: drops a scheme, path, query, fragment, user name, port and a
// "www." prefix, then checks it with listbuild::Normalize.
[[nodiscard]] listbuild::Domain Parse(std::string_view input);

// Classifies one input. `matcher` may be null (nothing is blocked already). Order: invalid,
// critical (even when blocked already), already, popular, ok.
[[nodiscard]] Result Check(std::string_view input, const blocklist::Matcher* matcher,
                           std::span<const std::string> critical,
                           std::span<const std::string> popular);

// The domains of the inputs whose verdict is Ok or Popular, each once, in input order, at most
// MaxBlocks of them; other inputs are dropped silently.
[[nodiscard]] std::vector<std::string> Clean(std::span<const std::string> inputs,
                                             const blocklist::Matcher* matcher,
                                             std::span<const std::string> critical,
                                             std::span<const std::string> popular);

}  // namespace hushgate::userblock
