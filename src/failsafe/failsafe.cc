#include "failsafe/failsafe.h"

#include <nlohmann/json.hpp>

namespace hushgate::failsafe {

Action Tracker::Observe(const Probe& probe) {
  const int need = needed();
  if (Paused) {
    Good = probe.Filter ? Good + 1 : 0;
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
  } else {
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
  const auto readInt = [&j](const char* key, int& out) {
    const auto it = j.find(key);
    if (it == j.end()) {
      return true;
    }
    if (!it->is_number_integer()) {
      return false;
    }
    out = it->get<int>();
    return true;
  };
  if (!readInt("needed", t.Needed) || !readInt("bad", t.Bad) || !readInt("good", t.Good)) {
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
