// Helpers shared by the parts of the simulated machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fakewin/machine.h"

namespace hushgate::fakewin {

// The key at `path` ("A\B\C", empty parts ignored), or null.
RegKey* findKey(RegKey& root, std::string_view path);
std::vector<std::string> keyParts(std::string_view path);

}  // namespace hushgate::fakewin
