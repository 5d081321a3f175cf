// A picture of the simulated PC's state, object by object, to show that an operation left the
// machine as it found it: every registry key (with its access list) and value, every
// scheduled task, every service in the service manager, and every file and folder under the
// root with its content and attributes. Firewall rules, service and task entries and adapter
// DNS settings live in the registry and are covered there.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fakewin/pc.h"

namespace hushgate::fakewin {

struct Snapshot {
  // "<kind> <name>" -> what the object holds, as text.
  std::map<std::string, std::string> Objects;
};

[[nodiscard]] Snapshot Snap(PC& pc);

// One line per object that was added ("+ "), removed ("- ") or changed ("~ "), with its
// content; empty when the two are the same.
[[nodiscard]] std::vector<std::string> Differences(const Snapshot& before, const Snapshot& after);

}  // namespace hushgate::fakewin
