// The trusted clock: the time on which at least two outside HTTPS servers agree, carried
// forward with the monotonic clock, so that setting the PC clock does not move it. Until the
// first agreement it reports a fixed seed and says that the time is not known.
//
// Thread safety: every Clock operation may run on any thread. Now, Skew, Drifted and the
// final re-anchoring of Sync take the clock's lock; the sources are asked outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace hushgate::trustedtime {

// How close readings must be to agree (inclusive).
inline constexpr base::Duration Agree = std::chrono::minutes(2);
// How far the PC clock may move against the monotonic clock before the anchor is stale.
inline constexpr base::Duration Drift = std::chrono::seconds(30);
// How far the PC clock may be from the trusted time before the service records a clock change.
inline constexpr base::Duration Skew = std::chrono::minutes(5);
// How long one source may take during Sync.
inline constexpr base::Duration SourceTimeout = std::chrono::seconds(8);
// How far a re-synchronisation may land from the time the clock carried forward since its
// anchor before it is refused: the sources may disagree among themselves by Agree, and their
// readings may be up to three SourceTimeouts old (they are asked one after the other) and one
// second rounded; the rest is margin. Three servers that truly agree land within seconds.
inline constexpr base::Duration ResyncSlack = std::chrono::minutes(3);
// Beyond ResyncSlack, one part in ResyncDriftParts of the monotonic time since the anchor: ten
// times what a PC's quartz may drift (about 100 parts per million), so a clock left without
// a re-synchronisation for days is still corrected.
inline constexpr std::int64_t ResyncDriftParts = 1000;

inline constexpr base::Fixed ErrNoAgreement{"not enough outside time sources agree"};
inline constexpr base::Fixed ErrNoDate{"clock: no usable date header"};
// The sources agree among themselves but not with the time carried forward (see Sync).
inline constexpr base::Fixed ErrDisagrees{
    "the internet time disagrees with the time counted since the last synchronisation"};

// One time reading. It must give up when `stop` is requested or at `deadline`.
using Source = std::function<base::Result<base::Time>(
    std::stop_token stop, std::chrono::steady_clock::time_point deadline)>;

// The agreed time of a set of readings: the middle of the longest run of readings within
// Agree of the run's first (the earliest run on a tie; the later middle of an even run).
// Fails with ErrNoAgreement when no two readings agree.
[[nodiscard]] base::Result<base::Time> Median(std::span<const base::Time> readings);

// Reads an HTTP date: the RFC 1123 form ("Sun, 06 Nov 1994 08:49:37 GMT"), the RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT") or the asctime form ("Sun Nov  6 08:49:37 1994").
// Fails with ErrNoDate.
[[nodiscard]] base::Result<base::Time> ParseHTTPDate(std::string_view text);

// Sends a HEAD request for `address` and returns the response's "Date" header, or nothing when
// the response has none. Any status is a response; a redirect is not followed but answers
// itself. The caller supplies it over its HTTP client: an 8-second overall time-out, redirects
// kept, the system's trusted roots, one client per source.
using HeadDate = std::function<base::Result<std::optional<std::string>>(
    const std::string& address, std::stop_token stop,
    std::chrono::steady_clock::time_point deadline)>;

// A source reading the "Date" header of one HTTPS server. A missing or unparsable header is
// ErrNoDate; failures of `head` are passed on.
[[nodiscard]] Source HTTPSDate(std::string address, HeadDate head);

// The home pages asked by DefaultSources, in order: a content-delivery network, an
// operating-system vendor, a search engine.
[[nodiscard]] std::vector<std::string> DefaultAddresses();
// The host names of DefaultAddresses, lower case, in the same order.
[[nodiscard]] std::vector<std::string> DefaultHosts();
// HTTPSDate for each of DefaultAddresses. `makeHead` is called once per source.
[[nodiscard]] std::vector<Source> DefaultSources(const std::function<HeadDate()>& makeHead);

struct Reading {
  base::Time Time;
  bool Known = false;  // synchronised
};

class Clock {
 public:
  // Replacements for the PC clock and the monotonic clock (tests). The monotonic function
  // returns the time since any fixed start.
  struct Options {
    std::function<base::Time()> Wall;
    std::function<base::Duration()> Monotonic;
  };

  // An unsynchronised clock reporting `seed`. The sources are asked in order.
  Clock(base::Time seed, std::vector<Source> sources, Options options = {});
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Synchronised: the anchor plus the monotonic time since it, known. Otherwise the seed,
  // unchanged however long ago it was set, not known.
  [[nodiscard]] Reading Now() const;

  // Asks every source (each for at most SourceTimeout) and re-anchors on their Median.
  // Fails with ErrNoAgreement and then changes nothing. Requesting `stop` ends the wait of the
  // source in progress. Once synchronised, a Median further than ResyncBound from Now (sources
  // answering for someone else, say through the hosts file) is refused with ErrDisagrees,
  // wrapped with the distance: the clock goes on counting from its own anchor, re-anchored on
  // Now and the PC clock of this moment, so that Drifted settles.
  [[nodiscard]] base::Status Sync(std::stop_token stop = {});

  // True when synchronised and the PC clock has moved more than Drift against the monotonic
  // clock since the anchor.
  [[nodiscard]] bool Drifted() const;

  // The PC clock minus Now (positive when the PC clock is ahead); 0 until synchronised.
  [[nodiscard]] base::Duration Skew() const;

 private:
  base::Time wall() const;
  base::Duration mono() const;

  const std::vector<Source> sources_;
  const Options options_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  base::Time seed_;
  bool synced_ = false;
  base::Time anchor_;
  base::Duration anchorMono_{};
  base::Time anchorWall_;
};

// How far a re-synchronisation `sinceAnchor` (monotonic) after the anchor may land from the
// time carried forward: ResyncSlack plus sinceAnchor / ResyncDriftParts.
[[nodiscard]] base::Duration ResyncBound(base::Duration sinceAnchor);

[[nodiscard]] std::unique_ptr<Clock> New(base::Time seed, std::vector<Source> sources);

}  // namespace hushgate::trustedtime
