#include "rules/user_set.h"

#include <mutex>

namespace hushgate::rules {

UserSet::UserSet(std::span<const std::string> domains) : m_(domains.begin(), domains.end()) {}

void UserSet::Add(std::string domain) {
  std::unique_lock lock(mu_);
  m_.insert(std::move(domain));
}

void UserSet::Remove(std::string_view domain) {
  std::unique_lock lock(mu_);
  if (const auto it = m_.find(domain); it != m_.end()) {
    m_.erase(it);
  }
}

std::size_t UserSet::Len() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

blocklist::Verdict UserSet::Match(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (m_.empty()) {
    return {};
  }
  for (std::string_view candidate = name; !candidate.empty();) {
    if (m_.contains(candidate)) {
      return blocklist::Verdict::Hit(candidate);
    }
    const std::size_t dot = candidate.find('.');
    if (dot == std::string_view::npos) {
      break;
    }
    candidate.remove_prefix(dot + 1);
  }
  return {};
}

std::unique_ptr<UserSet> NewUserSet(std::span<const std::string> domains) {
  return std::make_unique<UserSet>(domains);
}

}  // namespace hushgate::rules
