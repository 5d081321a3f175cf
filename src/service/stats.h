// The daily count of distinct blocked sites. The DNS filter calls Hit for every refused query;
// the repair loop saves the count into the settings when it changed. Only 64-bit hashes of the
// sites are kept, never names.
//
// Thread safety: every operation takes the counter's own lock and may run on any thread (Hit
// runs on the DNS filter's query threads).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/time.h"

namespace hushgate::service {

// The day of `t` in this PC's local time zone, "2026-12-14".
[[nodiscard]] std::string LocalDay(base::Time t);

class DayStats {
 public:
  // `now`: the PC clock when empty.
  explicit DayStats(std::function<base::Time()> now = {});
  DayStats(const DayStats&) = delete;
  DayStats& operator=(const DayStats&) = delete;

  // Takes over a count saved earlier when `day` is today; sites seen before are not known, so
  // they may be counted again that day.
  void Load(std::string_view day, std::int64_t count);
  // Counts the site named by the matcher's entry once per day.
  void Hit(std::string_view entry);

  struct Count {
    std::string Day;
    std::int64_t Count = 0;
  };
  [[nodiscard]] Count Today();

  struct Dirty {
    std::string Day;
    std::int64_t Count = 0;
    bool Changed = false;
  };
  // The count and whether it changed since the last call (or since a new day began).
  [[nodiscard]] Dirty TakeDirty();

 private:
  void roll();  // requires mu_

  const std::function<base::Time()> now_;
  std::mutex mu_;
  // Guarded by mu_:
  std::string day_;
  std::unordered_set<std::uint64_t> seen_;
  std::int64_t count_ = 0;
  bool dirty_ = false;
};

}  // namespace hushgate::service
