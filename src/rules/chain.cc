#include "rules/chain.h"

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
    return Name(name);
  }

 private:
  const blocklist::Matcher& base_;
};

}  // namespace

std::unique_ptr<const blocklist::Matcher> Wrap(const blocklist::Matcher& base) {
  return std::make_unique<wrapped>(base);
}

blocklist::Verdict Combined::Match(std::string_view name) const {
  if (blocklist::Verdict v = base_->Match(name); v.Blocked()) {
    return v;
  }
  if (extra_ != nullptr) {
    if (blocklist::Verdict v = extra_->Match(name); v.Blocked()) {
      return v;
    }
  }
  return user_->Match(name);
}

}  // namespace hushgate::rules
