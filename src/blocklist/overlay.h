// Domains added by list updates after the program was built. The set is replaced whole by Set
// while lookups go on; a lookup sees either the whole old set or the whole new one.
//
// Thread safety: every operation may run concurrently with every other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "blocklist/list.h"
#include "blocklist/matcher.h"

namespace hushgate::blocklist {

class Overlay final : public Matcher {
 public:
  // Publishes a new set built from `names` (normalized; empty ones skipped).
  void Set(std::span<const std::string> names);
  [[nodiscard]] std::size_t Len() const;
  [[nodiscard]] Verdict Match(std::string_view name) const override;
  [[nodiscard]] Verdict MatchSuffixes(const Suffixes& name) const override;

 private:
  // The published set: a list of its own, never changed once published.
  std::atomic<std::shared_ptr<const List>> p_;
};

}  // namespace hushgate::blocklist
