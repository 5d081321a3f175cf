// <windows.h> as the window program's Win32 code includes it, and the UTF-8/UTF-16 conversion
// its calls need (os/wide.h).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "os/wide.h"
