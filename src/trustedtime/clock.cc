#include "trustedtime/clock.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"

namespace hushgate::trustedtime {
namespace {

using namespace std::string_view_literals;

constexpr std::array months = {"Jan"sv, "Feb"sv, "Mar"sv, "Apr"sv, "May"sv, "Jun"sv,
                               "Jul"sv, "Aug"sv, "Sep"sv, "Oct"sv, "Nov"sv, "Dec"sv};
constexpr std::array shortDays = {"Mon"sv, "Tue"sv, "Wed"sv, "Thu"sv, "Fri"sv, "Sat"sv, "Sun"sv};
constexpr std::array longDays = {"Monday"sv, "Tuesday"sv,  "Wednesday"sv, "Thursday"sv,
                                 "Friday"sv, "Saturday"sv, "Sunday"sv};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// A small cursor over the date text; every read fails softly and the caller checks ok().
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool ok() const { return ok_; }
  bool done() const { return s_.empty(); }

  void lit(std::string_view want) {
    if (!s_.starts_with(want)) {
      ok_ = false;
      return;
    }
    s_.remove_prefix(want.size());
  }
  void spaces() {
    const std::size_t n = std::min(s_.find_first_not_of(' '), s_.size());
    s_.remove_prefix(n);
  }
  // Exactly `width` digits, or 1 to `width` when `exact` is false.
  int num(std::size_t width, bool exact = true) {
    std::size_t n = 0;
    while (n < width && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
      ++n;
    }
    if (n == 0 || (exact && n != width)) {
      ok_ = false;
      return 0;
    }
    int v = 0;
    std::from_chars(s_.data(), s_.data() + n, v);
    s_.remove_prefix(n);
    return v;
  }
  // An entry of `table`; its index, or -1.
  template <std::size_t N>
  int word(const std::array<std::string_view, N>& table) {
    for (std::size_t i = 0; i < N; ++i) {
      if (s_.starts_with(table[i])) {
        s_.remove_prefix(table[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return -1;
  }

 private:
  std::string_view s_;
  bool ok_ = true;
};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void clockTime(Cursor& c, Civil& t) {
  t.hour = c.num(2);
  c.lit(":");
  t.minute = c.num(2);
  c.lit(":");
  t.second = c.num(2);
}

}  // namespace

base::Result<base::Time> ParseHTTPDate(std::string_view text) {
  text = base::TrimSpace(text);
  Civil t;
  Cursor c(text);
  const bool comma = text.find(',') != std::string_view::npos;
  if (comma && text.find('-') == std::string_view::npos) {
    // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
    c.word(shortDays);
    c.lit(", ");
    t.day = c.num(2);
    c.lit(" ");
    t.month = c.word(months) + 1;
    c.lit(" ");
    t.year = c.num(4);
    c.lit(" ");
    clockTime(c, t);
    c.lit(" GMT");
  } else if (comma) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    c.word(longDays);
    c.lit(", ");
    t.day = c.num(2);
    c.lit("-");
    t.month = c.word(months) + 1;
    c.lit("-");
    const int yy = c.num(2);
    t.year = yy < 70 ? 2000 + yy : 1900 + yy;
    c.lit(" ");
    clockTime(c, t);
    c.lit(" GMT");
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994"
    c.word(shortDays);
    c.lit(" ");
    t.month = c.word(months) + 1;
    c.lit(" ");
    c.spaces();
    t.day = c.num(2, false);
    c.lit(" ");
    clockTime(c, t);
    c.lit(" ");
    t.year = c.num(4);
  }
  static constexpr std::array<int, 12> monthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool fits = c.ok() && c.done() && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                    t.day <= monthDays[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0) &&
                    t.hour < 24 && t.minute < 60 && t.second <= 60;
  if (!fits) {
    return base::Fail(base::WrapAs(
        base::Error(ErrNoDate), std::string(ErrNoDate.Text()) + ": \"" + std::string(text) + "\""));
  }
  const std::int64_t days =
      daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  return base::Time::Unix(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second);
}

base::Result<base::Time> Median(std::span<const base::Time> readings) {
  if (readings.size() < 2) {
    return base::Fail(ErrNoAgreement);
  }
  std::vector<base::Time> sorted(readings.begin(), readings.end());
  std::ranges::sort(sorted);
  std::size_t bestLo = 0;
  std::size_t bestLen = 0;
  for (std::size_t lo = 0; lo < sorted.size(); ++lo) {
    std::size_t len = 0;
    while (lo + len < sorted.size() && sorted[lo + len].Sub(sorted[lo]) <= Agree) {
      ++len;
    }
    if (len > bestLen) {
      bestLo = lo;
      bestLen = len;
    }
  }
  if (bestLen < 2) {
    return base::Fail(ErrNoAgreement);
  }
  return sorted[bestLo + bestLen / 2];
}

Source HTTPSDate(std::string address, HeadDate head) {
  return [address = std::move(address), head = std::move(head)](
             std::stop_token stop,
             std::chrono::steady_clock::time_point deadline) -> base::Result<base::Time> {
    auto date = head(address, std::move(stop), deadline);
    if (!date) {
      return base::Fail(base::Wrap(std::move(date.error()), "clock: " + address));
    }
    if (!date->has_value()) {
      return base::Fail(base::WrapAs(base::Error(ErrNoDate),
                                     "clock: " + address + ": " + std::string(ErrNoDate.Text())));
    }
    auto t = ParseHTTPDate(**date);
    if (!t) {
      return base::Fail(base::Wrap(std::move(t.error()), "clock: " + address));
    }
    return *t;
  };
}

std::vector<std::string> DefaultAddresses() {
  return {"https://www.cloudflare.com/", "https://www.microsoft.com/", "https://www.google.com/"};
}

std::vector<std::string> DefaultHosts() {
  std::vector<std::string> out;
  for (const std::string& address : DefaultAddresses()) {
    std::string_view host = address;
    if (const auto scheme = host.find("://"); scheme != std::string_view::npos) {
      host.remove_prefix(scheme + 3);
    }
    out.push_back(base::ToLowerASCII(host.substr(0, host.find('/'))));
  }
  return out;
}

std::vector<Source> DefaultSources(const std::function<HeadDate()>& makeHead) {
  std::vector<Source> out;
  for (std::string& address : DefaultAddresses()) {
    out.push_back(HTTPSDate(std::move(address), makeHead()));
  }
  return out;
}

Clock::Clock(base::Time seed, std::vector<Source> sources, Options options)
    : sources_(std::move(sources)), options_(std::move(options)), seed_(seed) {}

base::Time Clock::wall() const {
  return options_.Wall ? options_.Wall() : base::Now();
}

base::Duration Clock::mono() const {
  if (options_.Monotonic) {
    return options_.Monotonic();
  }
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::steady_clock::now().time_since_epoch());
}

Reading Clock::Now() const {
  const base::Duration m = mono();
  std::lock_guard lock(mu_);
  if (!synced_) {
    return {seed_, false};
  }
  return {anchor_.Add(m - anchorMono_), true};
}

base::Status Clock::Sync(std::stop_token stop) {
  std::vector<base::Time> readings;
  for (const Source& source : sources_) {
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(SourceTimeout);
    const auto reading = source(stop, deadline);
    if (reading && !reading->IsZero()) {
      readings.push_back(*reading);
    }
  }
  const auto agreed = Median(readings);
  if (!agreed) {
    return std::unexpected(agreed.error());
  }
  const base::Duration m = mono();
  const base::Time w = wall();
  std::lock_guard lock(mu_);
  if (synced_) {
    const base::Duration since = m - anchorMono_;
    const base::Time carried = anchor_.Add(since);
    const base::Duration gap = agreed->Sub(carried);
    if (gap > ResyncBound(since) || gap < -ResyncBound(since)) {
      anchor_ = carried;
      anchorMono_ = m;
      anchorWall_ = w;
      return base::Fail(
          base::WrapAs(base::Error(ErrDisagrees),
                       fmt::format("{} by {}", ErrDisagrees.Text(), base::FormatDuration(gap))));
    }
  }
  synced_ = true;
  anchor_ = *agreed;
  anchorMono_ = m;
  anchorWall_ = w;
  return {};
}

base::Duration ResyncBound(base::Duration sinceAnchor) {
  const base::Duration since = sinceAnchor < base::Duration::zero() ? -sinceAnchor : sinceAnchor;
  return ResyncSlack + since / ResyncDriftParts;
}

bool Clock::Drifted() const {
  const base::Duration m = mono();
  const base::Time w = wall();
  std::lock_guard lock(mu_);
  if (!synced_) {
    return false;
  }
  const base::Duration moved = w.Sub(anchorWall_) - (m - anchorMono_);
  return moved > Drift || moved < -Drift;
}

base::Duration Clock::Skew() const {
  const Reading now = Now();
  if (!now.Known) {
    return base::Duration::zero();
  }
  return wall().Sub(now.Time);
}

std::unique_ptr<Clock> New(base::Time seed, std::vector<Source> sources) {
  return std::make_unique<Clock>(seed, std::move(sources));
}

}  // namespace hushgate::trustedtime
