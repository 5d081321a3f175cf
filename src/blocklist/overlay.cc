#include "blocklist/overlay.h"

#include <mutex>

namespace hushgate::blocklist {

void Overlay::Set(std::span<const std::string> names) {
  std::shared_ptr<const List> next = std::make_shared<const List>(List::FromNames(names));
  {
    std::unique_lock lock(mu_);
    p_.swap(next);
  }
  // The old set goes here, outside the lock.
}

std::size_t Overlay::Len() const {
  std::shared_lock lock(mu_);
  return p_ ? p_->Len() : 0;
}

Verdict Overlay::Match(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (!p_ || p_->Len() == 0) {
    return {};
  }
  return p_->Match(name);
}

Verdict Overlay::MatchSuffixes(const Suffixes& name) const {
  std::shared_lock lock(mu_);
  if (!p_ || p_->Len() == 0) {
    return {};
  }
  return p_->MatchSuffixes(name);
}

}  // namespace hushgate::blocklist
