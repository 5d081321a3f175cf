// The watchdog's readers of its own files in the data folder, "frozen.count" and
// "watchdog.json" (winsys::parseFrozenCount, winsys::parseTracker), which anyone able to write
// that folder controls. Each input is given to both. Checks: a count is 0 or what a watchdog
// writes, a decimal of the trimmed text; a tracker is one the watchdog keeps (not paused, the
// default threshold, counts not negative), and feeding it a bad probe never makes it wait longer
// than the default threshold for a pause.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "winsys/internal/watchdog.h"

using namespace hushgate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::int64_t count = winsys::parseFrozenCount(in);
  check(count >= 0 && count <= 1'000'000);
  if (count != 0) {
    check(in.size() <= winsys::MaxFrozenCountBytes);
    check(std::to_string(count) ==
          base::TrimSpace(in).substr(base::TrimSpace(in).find_first_not_of('0')));
  }

  failsafe::Tracker t = winsys::parseTracker(in);
  check(!t.Paused && t.Needed == 0 && t.Bad >= 0 && t.Good >= 0);
  if (in.size() > winsys::MaxTrackerBytes) {
    check(t.Bad == 0 && t.Good == 0);
  }
  const failsafe::Probe bad{.Filter = false, .Secondary = false, .Network = true};
  bool paused = false;
  for (int i = 0; i < failsafe::DefaultNeeded && !paused; ++i) {
    paused = t.Observe(bad) == failsafe::Action::Pause;
  }
  check(paused);
  return 0;
}
