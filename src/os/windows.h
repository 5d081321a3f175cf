// <windows.h> as this program's Win32 code includes it: lean, without the min and max macros.
// For os's Win32 half, the window program's Win32 shell and the Win32 tests only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
