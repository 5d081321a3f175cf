// Domains added by list updates after the program was built. The set is replaced whole by Set
// while lookups go on; a lookup sees either the whole old set or the whole new one.
//
// Thread safety: every operation may run concurrently with every other. Set builds the new set
// before it takes the lock, and holds it only to swap the reference, so lookups never wait
// for a build. (Not std::atomic<std::shared_ptr>: libstdc++ 12's load releases its internal
// lock with relaxed order, a data race with the next store.)
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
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
  mutable std::shared_mutex mu_;
  // The published set: a list of its own, never changed once published. Guarded by mu_.
  std::shared_ptr<const List> p_;
};

}  // namespace hushgate::blocklist
