// The fault tracker: decides from a series of health probes when protection should pause
// (give the normal DNS back because the filter broke while the network works) and when it
// should resume. A pure decision object; the caller takes the probes and acts on the answer.
//
// Not safe for concurrent use: a Tracker belongs to one thread or one process run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hushgate::failsafe {

// Consecutive observations needed to act when Tracker::Needed is below 1.
inline constexpr int DefaultNeeded = 3;

inline constexpr base::Fixed ErrBadTracker{"failsafe: unreadable tracker"};

// One health check.
struct Probe {
  bool Filter = false;     // names resolve through the local filter
  bool Secondary = false;  // names resolve through the filtering resolvers, asked directly
  bool Network = false;    // names resolve through the network's own resolvers, asked directly
};

enum class Action { None = 0, Pause = 1, Resume = 2 };

struct Tracker {
  int Needed = 0;  // consecutive observations needed to act; below 1 means DefaultNeeded
  bool Paused = false;
  int Bad = 0;   // consecutive bad observations while not paused
  int Good = 0;  // consecutive good observations while paused

  // Counts one probe and says whether to pause or resume now.
  Action Observe(const Probe& probe);

 private:
  int needed() const { return Needed >= 1 ? Needed : DefaultNeeded; }
};

// Compact JSON: {"needed":n,"paused":b,"bad":n,"good":n}, "needed" left out when 0.
[[nodiscard]] std::string ToJSON(const Tracker& tracker);
// Reads the JSON form; a missing "needed" means 0. Fails with ErrBadTracker, also for a value
// outside int or a negative count.
[[nodiscard]] base::Result<Tracker> TrackerFromJSON(std::string_view text);

}  // namespace hushgate::failsafe
