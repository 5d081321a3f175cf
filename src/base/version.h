// The program's identity, fixed when it is built (the CMake target hushgate::buildid).
//
// Constants; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace hushgate::base {

// "0.1.2" in the shipped build.
[[nodiscard]] std::string_view Version();
// "2026-11-25" in the shipped build.
[[nodiscard]] std::string_view BuildDate();
// "Hushgate <version> <build date>": the line `selftest` prints; an update checks a new program
// file by it, so its form is fixed.
[[nodiscard]] std::string SelfTestLine();

}  // namespace hushgate::base
