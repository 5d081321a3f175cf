#include "base/version.h"

#include <fmt/format.h>

namespace hushgate::base {

std::string_view Version() {
  return HUSHGATE_VERSION;
}
std::string_view BuildDate() {
  return HUSHGATE_BUILD_DATE;
}
std::string SelfTestLine() {
  return fmt::format("Hushgate {} {}", Version(), BuildDate());
}

}  // namespace hushgate::base
