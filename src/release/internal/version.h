// The numbers of a version text, shared by the version comparison and its tests.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace hushgate::release {

// The 2 to 4 numbers of a version of the form "^\d{1,4}(\.\d{1,4}){1,3}$", or nothing when
// the text does not have that form.
[[nodiscard]] std::optional<std::vector<int>> versionParts(std::string_view v);

}  // namespace hushgate::release
