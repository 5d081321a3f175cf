// The matcher chain: the one matcher through which every decision whether a name is blocked
// goes. Its order is the base (the built-in list with the built-in rules behind it), then the
// list-update additions, then the user's sites; the first hit names the blocked site.
//
// Thread safety: Match of both types may run on any number of threads at once. Neither owns
// what it borrows: the matchers and the UserSet must outlive every copy.
#pragma once

#include <memory>
#include <string_view>

#include "blocklist/matcher.h"
#include "rules/user_set.h"

namespace hushgate::rules {

// A matcher that answers as `base` does, and when `base` does not match, as the rules built
// into the program do: the encrypted-DNS service names (EncryptedDNS), then the keyword rules
// (Name).
[[nodiscard]] std::unique_ptr<const blocklist::Matcher> Wrap(const blocklist::Matcher& base);

class Combined final : public blocklist::Matcher {
 public:
  // `extra` may be null (no list-update additions).
  Combined(const blocklist::Matcher& base, const UserSet& user,
           const blocklist::Matcher* extra = nullptr)
      : base_(&base), user_(&user), extra_(extra) {}

  // Asks base, extra and the user's sites in that order; the first hit wins. The user's sites
  // see the name as given (callers pass lower case without a trailing dot).
  [[nodiscard]] blocklist::Verdict Match(std::string_view name) const override;
  [[nodiscard]] blocklist::Verdict MatchSuffixes(const blocklist::Suffixes& name) const override;

 private:
  const blocklist::Matcher* base_;
  const UserSet* user_;
  const blocklist::Matcher* extra_;
};

}  // namespace hushgate::rules
