/*
 * Counts distinct blocked entries per local day. Each public method of DayStats takes the lock and
 * calls roll first, so the first call after midnight clears the old day before anything is read or
 * added. The hashes in seen_ decide whether a hit is new.
 */
#include "service/stats.h"

#include <chrono>

#include <fmt/format.h>

#include "blocklist/name.h"

namespace hushgate::service {

std::string LocalDay(base::Time t) {
  const base::Time local = t.Local();
  // The offset is added before the cut to whole days: 23:30 UTC on 14 December at +3600 seconds
  // gives "2026-12-15".
  const auto secs =
      std::chrono::sys_seconds(std::chrono::seconds(local.UnixSeconds() + local.OffsetSeconds()));
  const std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(secs));
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

DayStats::DayStats(std::function<base::Time()> now) : now_(std::move(now)) {}

void DayStats::roll() {
  std::string today = LocalDay(now_ ? now_() : base::Now());
  // day_ starts empty, so the very first call also begins a day and sets dirty_.
  if (today != day_) {
    day_ = std::move(today);
    seen_.clear();
    count_ = 0;
    dirty_ = true;
  }
}

void DayStats::Load(std::string_view day, std::int64_t count) {
  std::lock_guard lock(mu_);
  roll();
  if (day == day_) {
    // Assigned, not added, so Load belongs before the first Hit.
    count_ = count;
  }
}

void DayStats::Hit(std::string_view entry) {
  const std::uint64_t h = blocklist::Hash(entry);
  std::lock_guard lock(mu_);
  roll();
  if (seen_.insert(h).second) {
    ++count_;
    dirty_ = true;
  }
}

DayStats::Count DayStats::Today() {
  std::lock_guard lock(mu_);
  roll();
  return {day_, count_};
}

DayStats::Dirty DayStats::TakeDirty() {
  std::lock_guard lock(mu_);
  roll();
  if (!dirty_) {
    // Day is empty here, so check Changed before using the rest.
    return {};
  }
  dirty_ = false;
  return {day_, count_, true};
}

}  // namespace hushgate::service
