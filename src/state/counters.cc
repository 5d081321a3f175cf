/*
 * Applies one counting rule to whichever record members a Counter row points at.
 */
#include "state/counters.h"

#include <limits>
#include <string>

namespace hushgate::state {
namespace {

void increment(std::int64_t& n) {
  if (n < std::numeric_limits<std::int64_t>::max()) {
    ++n;
  }
}

}  // namespace

bool Count(Settings& s, const Counter& c, base::Time now) {
  base::Time& last = s.*c.LastAt;
  // A refused attempt leaves last unmoved, so with ten seconds between, tries at 12:00:00,
  // 12:00:06 and 12:00:12 count twice.
  if (c.Every > base::Duration::zero() && !last.IsZero() && now.Sub(last) <= c.Every) {
    return false;
  }
  increment(s.*c.Count);
  last = now;
  return true;
}

void CountTamper(Settings& s, std::string_view word, base::Time now) {
  Count(s, TamperCounter, now);
  increment(s.Tampers[std::string(word)]);
  s.LastTamperWhat = std::string(word);
}

}  // namespace hushgate::state
