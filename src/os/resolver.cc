#include "os/resolver.h"

#include <algorithm>

#include <fmt/format.h>

#include "os/internal/resolver.h"

namespace hushgate::os::internal {

std::unexpected<base::Error> LookupFailure(const base::Fixed& kind, std::string_view name,
                                           std::string_view text) {
  return base::Fail(base::WrapAs(base::Error(kind), fmt::format("look up {}: {}", name, text)));
}

base::Result<std::vector<std::string>> Answer(std::string_view name,
                                              std::vector<std::string> found) {
  std::vector<std::string> out;
  for (std::string& a : found) {
    if (std::find(out.begin(), out.end(), a) == out.end()) {
      out.push_back(std::move(a));
    }
  }
  if (out.empty()) {
    return LookupFailure(ErrNameNotFound, name, "no addresses");
  }
  return out;
}

}  // namespace hushgate::os::internal
