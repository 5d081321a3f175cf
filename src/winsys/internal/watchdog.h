// The watchdog's decisions and readers (see winsys/watchdog.h). Pure functions, except
// servicePID, which asks the service manager; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "failsafe/failsafe.h"
#include "os/system.h"
#include "winsys/watchdog.h"

namespace hushgate::winsys {

// The service's process id while it is running; (0, false) for every other state and every
// failure (no service manager, no such service, no right to ask).
struct servicePIDResult {
  std::uint32_t PID = 0;
  bool Running = false;
};
[[nodiscard]] servicePIDResult servicePID(os::System& sys);

struct frozenVerdict {
  std::int64_t Count = 0;  // the new content of "frozen.count"; 0 deletes it
  bool Kill = false;
};
// An answering or not running service resets the count; otherwise the count grows by one, and
// at frozenRuns it starts again at 0 and the process is to be ended.
[[nodiscard]] frozenVerdict frozenDecision(std::int64_t count, bool running, bool answers);

// The count in the bytes of "frozen.count": a decimal number with white space around it. 0 for
// anything else (empty, a sign, other characters, more than MaxFrozenCountBytes bytes, a
// number above a million).
[[nodiscard]] std::int64_t parseFrozenCount(std::string_view bytes);

// The tracker in the bytes of "watchdog.json", or a fresh one for anything this watchdog does
// not write: more than MaxTrackerBytes bytes, text TrackerFromJSON refuses, a paused tracker
// (the watchdog never keeps one), or a threshold of its own (the watchdog's is the default).
[[nodiscard]] failsafe::Tracker parseTracker(std::string_view bytes);

}  // namespace hushgate::winsys
