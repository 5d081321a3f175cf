// UTF-8 to UTF-16 and back, for the code that calls Win32 itself (os's Win32 half and the
// window program's Win32 shell). Defined in the Windows build only.
#pragma once

#include <string>
#include <string_view>

namespace hushgate::os {

[[nodiscard]] std::wstring Widen(std::string_view utf8);
[[nodiscard]] std::string Narrow(std::wstring_view utf16);

}  // namespace hushgate::os
