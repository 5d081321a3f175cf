#include "blocklist/overlay.h"

#include "blocklist/internal/walk.h"
#include "blocklist/name.h"

namespace hushgate::blocklist {

void Overlay::Set(std::span<const std::string> names) {
  auto next = std::make_shared<HashSet>();
  next->reserve(names.size());
  for (const std::string& n : names) {
    const std::string name = Normalize(n);
    if (!name.empty()) {
      next->insert(Hash(name));
    }
  }
  p_.store(std::move(next));
}

std::size_t Overlay::Len() const {
  const auto set = p_.load();
  return set ? set->size() : 0;
}

Verdict Overlay::Match(std::string_view name) const {
  const auto set = p_.load();
  if (!set || set->empty()) {
    return {};
  }
  NameBuffer buf;
  return WalkSuffixes(Normalize(name, buf), [&set](std::uint64_t h) { return set->contains(h); });
}

}  // namespace hushgate::blocklist
