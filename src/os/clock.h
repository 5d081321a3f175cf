// The time since the PC started, sleep and hibernation included. No user can set it, and unlike
// the C++ steady clock (which on Windows stands still while the PC sleeps) it keeps counting
// through a suspend, so a time carried forward with it is right when the PC wakes.
#pragma once

#include "base/time.h"

namespace hushgate::os {

// Thread-safe. Resolution: a few milliseconds on Windows.
[[nodiscard]] base::Duration SinceBoot();

}  // namespace hushgate::os
