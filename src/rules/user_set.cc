#include "rules/user_set.h"

#include <mutex>

namespace hushgate::rules {

UserSet::UserSet(std::span<const std::string> domains) : m_(domains.begin(), domains.end()) {
  rebuild();
}

void UserSet::mark(Filter& f, std::uint64_t key) {
  const auto a = static_cast<std::size_t>(key & 8191);
  const auto b = static_cast<std::size_t>((key >> 32) & 8191);
  f[a / 64] |= std::uint64_t{1} << (a % 64);
  f[b / 64] |= std::uint64_t{1} << (b % 64);
}

bool UserSet::marked(const Filter& f, std::uint64_t key) {
  const auto a = static_cast<std::size_t>(key & 8191);
  const auto b = static_cast<std::size_t>((key >> 32) & 8191);
  return ((f[a / 64] >> (a % 64)) & 1) != 0 && ((f[b / 64] >> (b % 64)) & 1) != 0;
}

void UserSet::rebuild() {
  filter_.fill(0);
  for (const std::string& d : m_) {
    mark(filter_, blocklist::Key(d));
  }
}

void UserSet::Add(std::string domain) {
  std::lock_guard lock(mu_);
  mark(filter_, blocklist::Key(domain));
  m_.insert(std::move(domain));
}

void UserSet::Remove(std::string_view domain) {
  std::lock_guard lock(mu_);
  if (const auto it = m_.find(domain); it != m_.end()) {
    m_.erase(it);
    rebuild();
  }
}

std::size_t UserSet::Len() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

blocklist::Verdict UserSet::Match(std::string_view name) const {
  return MatchSuffixes(blocklist::Suffixes(name));
}

blocklist::Verdict UserSet::MatchSuffixes(const blocklist::Suffixes& name) const {
  std::lock_guard lock(mu_);
  if (m_.empty()) {
    return {};
  }
  for (std::size_t i = 0; i < name.Count(); ++i) {
    if (marked(filter_, name.KeyAt(i)) && m_.contains(name.At(i))) {
      return blocklist::Verdict::Hit(name.At(i));
    }
  }
  return {};
}

std::unique_ptr<UserSet> NewUserSet(std::span<const std::string> domains) {
  return std::make_unique<UserSet>(domains);
}

}  // namespace hushgate::rules
