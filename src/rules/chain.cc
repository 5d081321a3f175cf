#include "rules/chain.h"

#include "rules/encrypted_dns.h"
#include "rules/keywords.h"

namespace hushgate::rules {
namespace {

class wrapped final : public blocklist::Matcher {
 public:
  explicit wrapped(const blocklist::Matcher& base) : base_(base) {}

  blocklist::Verdict Match(std::string_view name) const override {
    if (blocklist::Verdict v = base_.Match(name); v.Blocked()) {
      return v;
    }
    blocklist::NameBuffer buf;
    return builtIn(blocklist::Suffixes(blocklist::Normalize(name, buf)));
  }
  blocklist::Verdict MatchSuffixes(const blocklist::Suffixes& name) const override {
    if (blocklist::Verdict v = base_.MatchSuffixes(name); v.Blocked()) {
      return v;
    }
    return builtIn(name);
  }

 private:
  // The rules built into the program: encrypted-DNS services, then the keywords.
  static blocklist::Verdict builtIn(const blocklist::Suffixes& name) {
    if (blocklist::Verdict v = EncryptedDNS(name); v.Blocked()) {
      return v;
    }
    return NormalizedName(name.Text());
  }

  const blocklist::Matcher& base_;
};

}  // namespace

std::unique_ptr<const blocklist::Matcher> Wrap(const blocklist::Matcher& base) {
  return std::make_unique<wrapped>(base);
}

blocklist::Verdict Combined::Match(std::string_view name) const {
  blocklist::NameBuffer buf;
  return MatchSuffixes(blocklist::Suffixes(blocklist::Normalize(name, buf)));
}

blocklist::Verdict Combined::MatchSuffixes(const blocklist::Suffixes& name) const {
  if (blocklist::Verdict v = base_->MatchSuffixes(name); v.Blocked()) {
    return v;
  }
  if (extra_ != nullptr) {
    if (blocklist::Verdict v = extra_->MatchSuffixes(name); v.Blocked()) {
      return v;
    }
  }
  return user_->MatchSuffixes(name);
}

}  // namespace hushgate::rules
