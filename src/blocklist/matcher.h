// The matcher interface shared by every filtering module: is this DNS name blocked, and which
// entry names the blocked site? Implementations allow concurrent calls to Match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hushgate::blocklist {

// Longest name a matcher considers; a longer text is no DNS name and never matches.
inline constexpr std::size_t MaxName = 255;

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
};

}  // namespace hushgate::blocklist
