#include "rules/user_set.h"

#include <array>
#include <mutex>

namespace hushgate::rules {
namespace {

// FNV-1a over the bytes from the last to the first, so that one pass over a name yields the
// hashes of the name and of all its parent domains.
constexpr std::uint64_t basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t prime = 0x100000001b3ULL;

std::uint64_t tailHash(std::string_view s) {
  std::uint64_t h = basis;
  for (std::size_t i = s.size(); i-- > 0;) {
    h = (h ^ static_cast<unsigned char>(s[i])) * prime;
  }
  return h;
}

}  // namespace

UserSet::UserSet(std::span<const std::string> domains) : m_(domains.begin(), domains.end()) {
  rebuild();
}

void UserSet::mark(Filter& f, std::uint64_t hash) {
  const auto a = static_cast<std::size_t>(hash & 8191);
  const auto b = static_cast<std::size_t>((hash >> 32) & 8191);
  f[a / 64] |= std::uint64_t{1} << (a % 64);
  f[b / 64] |= std::uint64_t{1} << (b % 64);
}

bool UserSet::marked(const Filter& f, std::uint64_t hash) {
  const auto a = static_cast<std::size_t>(hash & 8191);
  const auto b = static_cast<std::size_t>((hash >> 32) & 8191);
  return ((f[a / 64] >> (a % 64)) & 1) != 0 && ((f[b / 64] >> (b % 64)) & 1) != 0;
}

void UserSet::rebuild() {
  filter_.fill(0);
  for (const std::string& d : m_) {
    mark(filter_, tailHash(d));
  }
}

void UserSet::Add(std::string domain) {
  std::unique_lock lock(mu_);
  mark(filter_, tailHash(domain));
  m_.insert(std::move(domain));
}

void UserSet::Remove(std::string_view domain) {
  std::unique_lock lock(mu_);
  if (const auto it = m_.find(domain); it != m_.end()) {
    m_.erase(it);
    rebuild();
  }
}

std::size_t UserSet::Len() const {
  std::shared_lock lock(mu_);
  return m_.size();
}

blocklist::Verdict UserSet::Match(std::string_view name) const {
  std::shared_lock lock(mu_);
  if (m_.empty() || name.size() > blocklist::MaxName) {
    return {};
  }
  // Start positions of the name and its parent domains that pass the filter, shortest first.
  std::array<std::uint8_t, blocklist::MaxName> maybe;
  std::size_t count = 0;
  std::uint64_t h = basis;
  for (std::size_t i = name.size(); i-- > 0;) {
    h = (h ^ static_cast<unsigned char>(name[i])) * prime;
    if ((i == 0 || name[i - 1] == '.') && marked(filter_, h)) {
      maybe[count++] = static_cast<std::uint8_t>(i);
    }
  }
  while (count > 0) {
    const std::string_view candidate = name.substr(maybe[--count]);
    if (m_.contains(candidate)) {
      return blocklist::Verdict::Hit(candidate);
    }
  }
  return {};
}

std::unique_ptr<UserSet> NewUserSet(std::span<const std::string> domains) {
  return std::make_unique<UserSet>(domains);
}

}  // namespace hushgate::rules
