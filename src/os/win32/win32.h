// Shared helpers of the Win32 implementations: UTF-8 and UTF-16 conversion and the mapping
// of system error codes to the fixed errors of os/errors.h.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace hushgate::os::win32 {

[[nodiscard]] std::wstring Widen(std::string_view utf8);
[[nodiscard]] std::string Narrow(std::wstring_view utf16);
// Appends `arg` as one argument that the C runtime's command-line parser (CommandLineToArgvW)
// reads back as it was.
void AppendQuoted(std::wstring& line, std::wstring_view arg);
// The system's text for an error code, without the trailing line break.
[[nodiscard]] std::string SystemText(DWORD code);
// "<op> <object>: <text> (error <code>)" wrapping the fixed error that fits `code`.
[[nodiscard]] base::Error SystemError(std::string_view op, std::string_view object, DWORD code);

}  // namespace hushgate::os::win32
