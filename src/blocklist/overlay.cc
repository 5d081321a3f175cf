#include "blocklist/overlay.h"

namespace hushgate::blocklist {

void Overlay::Set(std::span<const std::string> names) {
  p_.store(std::make_shared<const List>(List::FromNames(names)));
}

std::size_t Overlay::Len() const {
  const auto set = p_.load();
  return set ? set->Len() : 0;
}

Verdict Overlay::Match(std::string_view name) const {
  const auto set = p_.load();
  if (!set || set->Len() == 0) {
    return {};
  }
  return set->Match(name);
}

Verdict Overlay::MatchSuffixes(const Suffixes& name) const {
  const auto set = p_.load();
  if (!set || set->Len() == 0) {
    return {};
  }
  return set->MatchSuffixes(name);
}

}  // namespace hushgate::blocklist
