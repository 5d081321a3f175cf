// The settings record's counters of attempts against protection. Each kind is one row below:
// which members of the record hold its count and the time of its last count, and the least time
// between two counts, so that one attempt seen again and again (by a repair loop, a button
// pressed twice) counts once. A new kind is a new row.
//
// Plain functions on a record; the caller holds what guards it (usually a Store::Update).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/time.h"
#include "state/settings.h"

namespace hushgate::state {

// One kind of counted attempt.
struct Counter {
  std::int64_t Settings::*Count;
  base::Time Settings::*LastAt;
  // An attempt no more than this after the last count is not counted; zero: each one is.
  base::Duration Every{};
};

// A protection found changed and put back, or the settings file or vault replaced. Counted by
// CountTamper, which also records what was tampered with.
inline constexpr Counter TamperCounter{&Settings::TamperCount, &Settings::LastTamperAt};
// DNS going past the filter: a VPN's DNS servers not seen before, or the filter's canary name
// not answered by the filter.
inline constexpr Counter BypassCounter{&Settings::BypassCount, &Settings::LastBypassAt,
                                       std::chrono::minutes(5)};
// A removal asked for while the lock does not allow it.
inline constexpr Counter UninstallCounter{&Settings::UninstallTries, &Settings::LastUninstallAt,
                                          std::chrono::seconds(10)};
// The PC clock found moved away from trusted time (its time is the trusted time).
inline constexpr Counter ClockChangeCounter{&Settings::ClockChanges, &Settings::LastClockChange};

// Counts one attempt of the kind `c` at `now`: the count + 1 (held at its largest value) and
// the last time = now. Not when c.Every is set and a last count (not zero) lies no more than
// c.Every before `now`, or after it (a clock set back counts again only once past it).
// Returns whether it counted.
bool Count(Settings& s, const Counter& c, base::Time now);

// Counts one tampering of the kind `word` by TamperCounter, and Tampers[word] + 1 (held at its
// largest value), LastTamperWhat = word.
void CountTamper(Settings& s, std::string_view word, base::Time now);

}  // namespace hushgate::state
