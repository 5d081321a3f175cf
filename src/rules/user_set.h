// The user's own blocked sites. Shared by reference between the DNS filter, the control API
// and the hosts-file cleaner, so that a block added or removed takes effect for all at once.
//
// Thread safety: Match, Len, Add and Remove each take one lock; all may run
// concurrently. A lookup allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "blocklist/matcher.h"

namespace hushgate::rules {

class UserSet final : public blocklist::Matcher {
 public:
  // Domains as stored in the settings (already normalized when they were added).
  explicit UserSet(std::span<const std::string> domains = {});
  UserSet(const UserSet&) = delete;
  UserSet& operator=(const UserSet&) = delete;

  void Add(std::string domain);
  void Remove(std::string_view domain);
  [[nodiscard]] std::size_t Len() const;

  // The name as given, then each parent domain; the first one in the set is the entry. The
  // name is not normalized here: callers pass lower case without a trailing dot.
  [[nodiscard]] blocklist::Verdict Match(std::string_view name) const override;
  [[nodiscard]] blocklist::Verdict MatchSuffixes(const blocklist::Suffixes& name) const override;

 private:
  struct hashView {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // A small Bloom filter over the domains' Keys, so that most parent domains of a name that
  // is not blocked cost two bit tests instead of a set lookup.
  using Filter = std::array<std::uint64_t, 128>;  // 8192 bits
  static void mark(Filter& f, std::uint64_t key);
  static bool marked(const Filter& f, std::uint64_t key);
  void rebuild();  // requires mu_

  // A plain mutex: in the MinGW build under Wine the shared mutex (winpthreads' rwlock) once
  // let readers see the set in the middle of a change. Matches are short; readers hardly wait.
  mutable std::mutex mu_;
  std::unordered_set<std::string, hashView, std::equal_to<>> m_;  // guarded by mu_
  Filter filter_{};                                               // guarded by mu_
};

[[nodiscard]] std::unique_ptr<UserSet> NewUserSet(std::span<const std::string> domains);

}  // namespace hushgate::rules
