// The window program's facts of this PC and its console, one implementation per platform
// (host_win32.cc asks the service manager; host_posix.cc has nothing installed).
#pragma once

#include "ui/app.h"

namespace hushgate::ui {

// This platform's facts: on Windows the service manager; elsewhere nothing is installed.
[[nodiscard]] Host PlatformHost();
// Windows: the window program has no console of its own (no black window behind it when
// started from Explorer). Started from a console without redirected output, its text goes to
// that console. Elsewhere nothing to do.
void UseStartersConsole();

}  // namespace hushgate::ui
