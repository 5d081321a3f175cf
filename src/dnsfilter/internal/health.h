// Upstream health for the filter's forwarding race: which upstreams failed lately, and the
// order in which one query tries them (healthy ones first, in the configured order, then the
// ones still backing off). Back-off starts at DownFor and doubles with each further
// consecutive failure up to MaxDown; a success clears it.
//
// Not thread-safe: the Server guards its Health with its upstream lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hushgate::dnsfilter {

class Health {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::seconds DownFor{30};
  static constexpr std::chrono::seconds MaxDown{600};

  // `list` reordered: those not down at `now` first, then those down, each in list order.
  [[nodiscard]] std::vector<std::string> Order(std::span<const std::string> list,
                                               TimePoint now) const;
  // Records one exchange with `addr`.
  void Mark(std::string_view addr, bool ok, TimePoint now);
  // Until when `addr` counts as down; none if it never failed or succeeded since.
  [[nodiscard]] std::optional<TimePoint> DownUntil(std::string_view addr) const;

 private:
  std::map<std::string, TimePoint, std::less<>> down_;
  std::map<std::string, std::uint64_t, std::less<>> fails_;
};

}  // namespace hushgate::dnsfilter
