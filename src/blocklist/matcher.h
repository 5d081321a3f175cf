// The matcher interface shared by every filtering module: is this DNS name blocked, and which
// entry names the blocked site? Implementations allow concurrent calls to Match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "blocklist/name.h"

namespace hushgate::blocklist {

// The answer of a matcher. It holds the entry inline so that a lookup never allocates.
class Verdict {
 public:
  Verdict() = default;
  // A blocked verdict naming `entry` (at most MaxName bytes; longer is cut).
  static Verdict Hit(std::string_view entry) {
    Verdict v;
    v.blocked_ = true;
    v.len_ = static_cast<std::uint8_t>(entry.size() < MaxName ? entry.size() : MaxName);
    entry.copy(v.buf_.data(), v.len_);
    return v;
  }

  bool Blocked() const { return blocked_; }
  // The entry that names the blocked site: the asked name or one of its parent domains,
  // normalized. Empty when the name is not blocked.
  std::string_view Entry() const { return {buf_.data(), len_}; }

 private:
  std::array<char, MaxName> buf_;
  std::uint8_t len_ = 0;
  bool blocked_ = false;
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  [[nodiscard]] virtual Verdict Match(std::string_view name) const = 0;
  // The same for a name that is already normalized, with its suffix hashes at hand: a chain
  // normalizes and hashes once for all its matchers.
  [[nodiscard]] virtual Verdict MatchSuffixes(const Suffixes& name) const {
    return Match(name.Text());
  }
};

}  // namespace hushgate::blocklist
