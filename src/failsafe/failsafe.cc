#include "failsafe/failsafe.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace hushgate::failsafe {

Action Tracker::Observe(const Probe& probe) {
  const int need = needed();
  if (Paused) {
    // A count read in at the largest int stays there rather than overflow.
    Good = probe.Filter ? (Good < need ? Good + 1 : Good) : 0;
    if (Good >= need) {
      Paused = false;
      Bad = Good = 0;
      return Action::Resume;
    }
    return Action::None;
  }
  // Only a filter that fails together with its resolvers, while the network's own DNS
  // answers, is the filter's fault; a dead network never pauses.
  if (probe.Filter || probe.Secondary || !probe.Network) {
    Bad = 0;
  } else if (Bad < need) {
    ++Bad;
  }
  if (Bad >= need) {
    Paused = true;
    Bad = Good = 0;
    return Action::Pause;
  }
  return Action::None;
}

std::string ToJSON(const Tracker& tracker) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (tracker.Needed != 0) {
    j["needed"] = tracker.Needed;
  }
  j["paused"] = tracker.Paused;
  j["bad"] = tracker.Bad;
  j["good"] = tracker.Good;
  return j.dump();
}

base::Result<Tracker> TrackerFromJSON(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(ErrBadTracker);
  }
  Tracker t;
  // Read whole, then bounded: a value that does not fit is refused, never cut to fit.
  const auto readInt = [&j](const char* key, int min, int& out) {
    const auto it = j.find(key);
    if (it == j.end()) {
      return true;
    }
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return false;
      }
      out = static_cast<int>(it->get<std::uint64_t>());
      return out >= min;
    }
    if (!it->is_number_integer()) {
      return false;
    }
    const auto v = it->get<std::int64_t>();
    if (v < min || v > std::numeric_limits<int>::max()) {
      return false;
    }
    out = static_cast<int>(v);
    return true;
  };
  // Any threshold is allowed (below 1 means the default); counts are never negative.
  if (!readInt("needed", std::numeric_limits<int>::min(), t.Needed) || !readInt("bad", 0, t.Bad) ||
      !readInt("good", 0, t.Good)) {
    return base::Fail(ErrBadTracker);
  }
  if (const auto it = j.find("paused"); it != j.end()) {
    if (!it->is_boolean()) {
      return base::Fail(ErrBadTracker);
    }
    t.Paused = it->get<bool>();
  }
  return t;
}

}  // namespace hushgate::failsafe
