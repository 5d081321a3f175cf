// Listing keys of the simulated registry, in the order Windows lists them: case-insensitively
// sorted, as the tree keeps them.
#include <fmt/format.h>

#include "fakewin/internal.h"
#include "fakewin/machine.h"
#include "os/errors.h"

namespace hushgate::fakewin {
namespace {

// Serves both subkeys and values, since it needs only the map's names. They are copied out in map
// order, so the list stays usable once the lock is released.
template <typename Map>
std::vector<std::string> namesOf(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [name, v] : m) {
    out.push_back(name);
  }
  return out;
}

std::unexpected<base::Error> missing(std::string_view key) {
  return base::Fail(base::WrapAs(base::Error(os::ErrNotFound),
                                 fmt::format("open registry key HKLM\\{}: not found", key)));
}

}  // namespace

// Lists direct children only, by name and not by path. A key without subkeys gives an empty list,
// while a missing key is an error.
base::Result<std::vector<std::string>> Registry::ListSubkeys(std::string_view key) {
  std::lock_guard lock(m_.mu_);
  if (auto injected = m_.calledLocked("ListSubkeys", key); injected) {
    return base::Fail(std::move(*injected));
  }
  RegKey* k = findKey(m_.hklm_, key);
  if (k == nullptr) {
    return missing(key);
  }
  return namesOf(k->Subkeys);
}

// The names come without types or data; a caller reads those with the getter for the type.
base::Result<std::vector<std::string>> Registry::ListValues(std::string_view key) {
  std::lock_guard lock(m_.mu_);
  if (auto injected = m_.calledLocked("ListValues", key); injected) {
    return base::Fail(std::move(*injected));
  }
  RegKey* k = findKey(m_.hklm_, key);
  if (k == nullptr) {
    return missing(key);
  }
  return namesOf(k->Values);
}

}  // namespace hushgate::fakewin
