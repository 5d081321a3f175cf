// The time lock: when the blocker may be removed. A term lock stays closed until its term ends,
// opens for a removal window, and closes again for another full term if nothing happens. A
// partner password opens one window early, after the cool-down chosen at set-up.
//
// `State` is the record kept in the settings; its operations are pure functions of the record
// and the time passed in (trusted time): nothing here reads a clock. The record has no lock of
// its own; the service changes it only inside a settings update.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "msg/msg.h"

namespace hushgate::lock {

inline constexpr base::Duration DefaultWindow = std::chrono::hours{24};
inline constexpr std::int64_t MaxExtendDays = 365;
inline constexpr base::Duration MaxTermAhead = std::chrono::hours{1825 * 24};
// The longest repeating term a record can hold: what New accepts (3650 days and 1440 minutes),
// which is longer than what an extension may reach.
inline constexpr std::int64_t MaxTermMinutes = 3650 * 24 * 60 + 1440;

inline constexpr base::Fixed ErrNoOption{"lock.no_option",
                                         "choose a time, a partner password, or both"};
inline constexpr base::Fixed ErrBadConfig{"lock.bad_config", "lock values out of range"};
inline constexpr base::Fixed ErrWrongPassword{"lock.wrong_password", "wrong partner password"};
inline constexpr base::Fixed ErrNoPassword{
    "lock.no_password", "this lock has no partner password; it opens when the time is over"};
inline constexpr base::Fixed ErrNotOpen{"lock.not_open",
                                        "locked: start an unlock with the partner password"};
inline constexpr base::Fixed ErrCannotExtend{
    "lock.cannot_extend", "the lock can only be extended while it is closed and has a time"};

// Removal refused while the term runs: "locked until 2026-12-20 09:30:00", code
// lock.term_active with `until` in RFC 3339, UTC, whole seconds.
struct TermActiveError {
  base::Time Until;
  msg::Coded MsgCode() const;
  std::string Text() const;
};
// Removal refused during the cool-down: "waiting period ends ...", code lock.delay_pending.
struct DelayPendingError {
  base::Time Until;
  msg::Coded MsgCode() const;
  std::string Text() const;
};

enum class Phase { Locked, Cooldown, Open };
// "locked", "cooldown", "open".
[[nodiscard]] std::string_view Name(Phase p);

// A phase and the moment it ends (the zero time when it has no known end).
struct PhaseAt {
  lock::Phase Phase;
  base::Time Ends;
};

// The choices made at set-up.
struct Config {
  std::int64_t TermDays = 0;
  std::string PartnerPassword{};  // clear text, never stored
  std::int64_t DelayHours = 0;
  std::int64_t TermMinutes = 0;
  std::int64_t DelayMinutes = 0;
  std::int64_t WindowMinutes = 0;
};

struct State {
  base::Time TermEndsAt;  // zero: no term (partner password only)
  std::int64_t TermMinutes = 0;
  std::string PartnerHash;  // "argon2id$salt$key", empty without a partner password
  std::int64_t DelayHours = 0;
  std::int64_t DelayMinutes = 0;
  std::int64_t WindowMinutes = 0;  // 0 or less: DefaultWindow
  base::Time RemovalRequestedAt;   // zero: no request pending

  [[nodiscard]] base::Duration Term() const;
  [[nodiscard]] base::Duration Delay() const;
  [[nodiscard]] base::Duration Window() const;

  [[nodiscard]] PhaseAt Phase(base::Time now) const;
  // Moves an expired window on; true when the record changed.
  bool Advance(base::Time now);
  // ErrNoPassword, ErrWrongPassword; a right password while locked starts the cool-down.
  [[nodiscard]] base::Status RequestUnlock(std::string_view password, base::Time now);
  // Closes an open window or a cool-down.
  void Cancel(base::Time now);
  // By 1 to 365 whole days; lock.extend_range, ErrCannotExtend, lock.term_ahead, lock.term_long.
  [[nodiscard]] base::Status Extend(std::int64_t days, base::Time now);
  // By 1 minute to 365 days; errors as Extend.
  [[nodiscard]] base::Status ExtendBy(base::Duration by, base::Time now);
  // ExtendBy a number of minutes taken as it was given (an API body): a count outside 1 minute
  // to 365 days is refused with lock.extend_range before it becomes a duration.
  [[nodiscard]] base::Status ExtendMinutes(std::int64_t minutes, base::Time now);
  // Success when removal is allowed now; else TermActiveError, DelayPendingError or ErrNotOpen.
  [[nodiscard]] base::Status CanRemove(base::Time now) const;

  friend bool operator==(const State&, const State&) = default;
};

// The record's JSON object as stored under "lock": members in order, "termMinutes",
// "delayMinutes" and "windowMinutes" left out when 0.
[[nodiscard]] nlohmann::ordered_json ToJSON(const State& s);
// Reads a record; absent or null members stay zero. Fails with base::ErrBadJSON (wrapped) or
// base::ErrBadTime (wrapped) when a member has the wrong form, and with base::ErrBadJSON for
// a length no lock can have: "termMinutes" beyond ±MaxTermMinutes, "delayHours" outside
// 0..720, "delayMinutes" outside 0..1440, "windowMinutes" above 10080.
[[nodiscard]] base::Result<State> FromJSON(const nlohmann::json& j);

// A new lock record. ErrNoOption, ErrBadConfig, or the random source's failure.
[[nodiscard]] base::Result<State> New(const Config& cfg, base::Time now);

}  // namespace hushgate::lock
