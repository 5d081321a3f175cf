/*
 * Splits upstreams by whether their back-off has ended; the failure count outlives the back-off,
 * so only a success resets the doubling.
 */
#include "dnsfilter/internal/health.h"

namespace hushgate::dnsfilter {

std::vector<std::string> Health::Order(std::span<const std::string> list, TimePoint now) const {
  std::vector<std::string> healthy;
  std::vector<std::string> down;
  healthy.reserve(list.size());
  for (const std::string& addr : list) {
    const auto it = down_.find(addr);
    // A back-off ending exactly at `now` counts as over.
    if (it != down_.end() && it->second > now) {
      down.push_back(addr);
    } else {
      healthy.push_back(addr);
    }
  }
  // Down upstreams stay in the list, so a query still has candidates when all are down.
  healthy.insert(healthy.end(), down.begin(), down.end());
  return healthy;
}

void Health::Mark(std::string_view addr, bool ok, TimePoint now) {
  if (ok) {
    if (const auto it = down_.find(addr); it != down_.end()) {
      down_.erase(it);
    }
    if (const auto it = fails_.find(addr); it != fails_.end()) {
      fails_.erase(it);
    }
    return;
  }
  auto it = fails_.find(addr);
  if (it == fails_.end()) {
    it = fails_.emplace(std::string(addr), 0).first;
  }
  const std::uint64_t fails = ++it->second;
  std::chrono::steady_clock::duration backoff = DownFor;
  // The third failure in a row gives 120 s; the sixth reaches 960 s and is cut to 600 s. Stopping
  // at MaxDown also keeps long runs from overflowing.
  for (std::uint64_t n = 1; n < fails && backoff < MaxDown; ++n) {
    backoff *= 2;
  }
  if (backoff > MaxDown) {
    backoff = MaxDown;
  }
  down_.insert_or_assign(std::string(addr), now + backoff);
}

std::optional<Health::TimePoint> Health::DownUntil(std::string_view addr) const {
  if (const auto it = down_.find(addr); it != down_.end()) {
    return it->second;
  }
  return std::nullopt;
}

}  // namespace hushgate::dnsfilter
