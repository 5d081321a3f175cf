#include "lock/lock.h"

#include <limits>
#include <optional>

#include "base/json.h"
#include "lock/internal/password.h"

namespace hushgate::lock {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

struct Window {
  base::Time start;
  base::Time end;  // zero: no end
};

bool within(base::Time now, base::Time start, base::Time end) {
  return !now.Before(start) && (end.IsZero() || now.Before(end));
}

std::optional<Window> termWindow(const State& s) {
  if (s.TermEndsAt.IsZero()) {
    return std::nullopt;
  }
  if (s.Term() <= base::Duration::zero()) {
    return Window{s.TermEndsAt, base::Time{}};
  }
  return Window{s.TermEndsAt, s.TermEndsAt.Add(s.Window())};
}

std::optional<Window> requestWindow(const State& s) {
  if (s.RemovalRequestedAt.IsZero()) {
    return std::nullopt;
  }
  const base::Time start = s.RemovalRequestedAt.Add(s.Delay());
  return Window{start, start.Add(s.Window())};
}

// "2026-12-20 09:30:00" at the time's own offset.
std::string wallText(base::Time t) {
  std::string text = base::FormatRFC3339(base::Time::Unix(t.UnixSeconds()).In(t.OffsetSeconds()));
  text = text.substr(0, text.find_first_of("Z+-", 10));
  text[10] = ' ';
  return text;
}

// RFC 3339 in UTC with whole seconds.
std::string untilArg(base::Time t) {
  return base::FormatRFC3339(base::Time::Unix(t.UnixSeconds()));
}

base::Error extendRange(bool byDuration) {
  if (byDuration) {
    return msg::Newf("lock.extend_range", {{"max", MaxExtendDays}}, "extend by 1 minute to {} days",
                     MaxExtendDays);
  }
  return msg::Newf("lock.extend_range", {{"max", MaxExtendDays}}, "extend by 1 to {} days",
                   MaxExtendDays);
}

// Whole minutes of term set up from days and minutes; nothing on overflow.
std::optional<std::int64_t> termMinutes(std::int64_t days, std::int64_t mins) {
  std::int64_t total = 0;
  if (__builtin_mul_overflow(days, 24 * 60, &total) ||
      __builtin_add_overflow(total, mins, &total)) {
    return std::nullopt;
  }
  return total;
}

bool inRange(std::int64_t v, std::int64_t max) {
  return v >= 0 && v <= max;
}

constexpr std::int64_t kNanos = 1'000'000'000;
__extension__ using Wide = __int128;

}  // namespace

msg::Coded TermActiveError::MsgCode() const {
  return {"lock.term_active", {{"until", untilArg(Until)}}};
}
std::string TermActiveError::Text() const {
  return "locked until " + wallText(Until);
}

msg::Coded DelayPendingError::MsgCode() const {
  return {"lock.delay_pending", {{"until", untilArg(Until)}}};
}
std::string DelayPendingError::Text() const {
  return "waiting period ends " + wallText(Until);
}

std::string_view Name(lock::Phase p) {
  switch (p) {
    case lock::Phase::Locked:
      return "locked";
    case lock::Phase::Cooldown:
      return "cooldown";
    case lock::Phase::Open:
      return "open";
  }
  return "locked";
}

base::Duration State::Term() const {
  return minutes{TermMinutes};
}
base::Duration State::Delay() const {
  return hours{DelayHours} + minutes{DelayMinutes};
}
base::Duration State::Window() const {
  return WindowMinutes > 0 ? base::Duration{minutes{WindowMinutes}} : DefaultWindow;
}

PhaseAt State::Phase(base::Time now) const {
  const auto term = termWindow(*this);
  const auto request = requestWindow(*this);
  const bool termOpen = term && within(now, term->start, term->end);
  const base::Time termEnd = termOpen ? term->end : base::Time{};
  if (request && within(now, request->start, request->end)) {
    // An open-ended term window (zero end) counts as ending before any request window.
    if (!termOpen || request->end.After(termEnd)) {
      return {lock::Phase::Open, request->end};
    }
    return {lock::Phase::Open, termEnd};
  }
  if (termOpen) {
    return {lock::Phase::Open, termEnd};
  }
  if (request && now.Before(request->start)) {
    return {lock::Phase::Cooldown, request->start};
  }
  if (now.Before(TermEndsAt)) {
    return {lock::Phase::Locked, TermEndsAt};
  }
  return {lock::Phase::Locked, base::Time{}};
}

bool State::Advance(base::Time now) {
  bool changed = false;
  if (const auto request = requestWindow(*this); request && !now.Before(request->end)) {
    RemovalRequestedAt = base::Time{};
    if (Term() > base::Duration::zero()) {
      const base::Time next = request->end.Add(Term());
      if (next.After(TermEndsAt)) {
        TermEndsAt = next;
      }
    }
    changed = true;
  }
  if (Term() <= base::Duration::zero()) {
    return changed;
  }
  if (!TermEndsAt.IsZero()) {
    // In 128 bits: centuries between the end and now do not fit a Duration.
    const Wide elapsed = static_cast<Wide>(now.UnixSeconds() - TermEndsAt.UnixSeconds()) * kNanos +
                         (now.Nanosecond() - TermEndsAt.Nanosecond());
    const Wide window = Window().count();
    if (elapsed >= window) {
      const Wide cycle = Term().count() + window;
      const Wide shift = ((elapsed - window) / cycle + 1) * cycle;
      TermEndsAt =
          base::Time::Unix(TermEndsAt.UnixSeconds() + static_cast<std::int64_t>(shift / kNanos),
                           TermEndsAt.Nanosecond() + static_cast<std::int64_t>(shift % kNanos))
              .In(TermEndsAt.OffsetSeconds());
      return true;
    }
  }
  return changed;
}

base::Status State::RequestUnlock(std::string_view password, base::Time now) {
  if (PartnerHash.empty()) {
    return base::Fail(ErrNoPassword);
  }
  if (!verifyPassword(PartnerHash, password)) {
    return base::Fail(ErrWrongPassword);
  }
  if (Phase(now).Phase == lock::Phase::Locked) {
    RemovalRequestedAt = now;
  }
  return {};
}

void State::Cancel(base::Time now) {
  switch (Phase(now).Phase) {
    case lock::Phase::Open:
      RemovalRequestedAt = base::Time{};
      if (Term() > base::Duration::zero() && !TermEndsAt.After(now)) {
        TermEndsAt = now.Add(Term());
      }
      break;
    case lock::Phase::Cooldown:
      RemovalRequestedAt = base::Time{};
      break;
    case lock::Phase::Locked:
      break;
  }
}

base::Status State::Extend(std::int64_t days, base::Time now) {
  if (days < 1 || days > MaxExtendDays) {
    return base::Fail(extendRange(false));
  }
  return ExtendBy(hours{24 * days}, now);
}

base::Status State::ExtendMinutes(std::int64_t mins, base::Time now) {
  if (mins < 1 || mins > MaxExtendDays * 24 * 60) {
    return base::Fail(extendRange(true));
  }
  return ExtendBy(minutes{mins}, now);
}

base::Status State::ExtendBy(base::Duration by, base::Time now) {
  if (by < minutes{1} || by > hours{24 * MaxExtendDays}) {
    return base::Fail(extendRange(true));
  }
  if (Phase(now).Phase != lock::Phase::Locked || TermEndsAt.IsZero() || !now.Before(TermEndsAt)) {
    return base::Fail(ErrCannotExtend);
  }
  const base::Time end = TermEndsAt.Add(by);
  if (end.After(now.Add(MaxTermAhead))) {
    return base::Fail(msg::Newf("lock.term_ahead", {{"years", std::int64_t{5}}},
                                "the lock cannot end more than {} years from now", 5));
  }
  if (Term() > base::Duration::zero()) {
    if (by + Term() > MaxTermAhead) {
      return base::Fail(msg::Newf("lock.term_long", {{"years", std::int64_t{5}}},
                                  "the lock time cannot be longer than {} years", 5));
    }
    TermMinutes = std::chrono::duration_cast<minutes>(by + Term()).count();
  }
  TermEndsAt = end;
  return {};
}

base::Status State::CanRemove(base::Time now) const {
  const PhaseAt p = Phase(now);
  switch (p.Phase) {
    case lock::Phase::Open:
      return {};
    case lock::Phase::Cooldown:
      return base::Fail(msg::Of(DelayPendingError{p.Ends}));
    case lock::Phase::Locked:
      break;
  }
  if (p.Ends.IsZero()) {
    return base::Fail(ErrNotOpen);
  }
  return base::Fail(msg::Of(TermActiveError{p.Ends}));
}

base::Result<State> New(const Config& cfg, base::Time now) {
  const auto term = termMinutes(cfg.TermDays, cfg.TermMinutes);
  if (term == std::int64_t{0} && cfg.PartnerPassword.empty()) {
    return base::Fail(ErrNoOption);
  }
  if (!inRange(cfg.TermDays, 3650) || !inRange(cfg.DelayHours, 720) ||
      !inRange(cfg.TermMinutes, 1440) || !inRange(cfg.DelayMinutes, 1440) ||
      !inRange(cfg.WindowMinutes, 10080)) {
    return base::Fail(ErrBadConfig);
  }
  State s;
  s.WindowMinutes = cfg.WindowMinutes;
  if (*term > 0) {
    s.TermMinutes = *term;
    s.TermEndsAt = now.Add(minutes{*term});
  }
  if (!cfg.PartnerPassword.empty()) {
    auto hash = hashPassword(cfg.PartnerPassword);
    if (!hash) {
      return std::unexpected(std::move(hash.error()));
    }
    s.PartnerHash = std::move(*hash);
    s.DelayHours = cfg.DelayHours;
    s.DelayMinutes = cfg.DelayMinutes;
  }
  return s;
}

nlohmann::ordered_json ToJSON(const State& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["termEndsAt"] = base::TimeJSON(s.TermEndsAt);
  if (s.TermMinutes != 0) {
    j["termMinutes"] = s.TermMinutes;
  }
  j["partnerHash"] = s.PartnerHash;
  j["delayHours"] = s.DelayHours;
  if (s.DelayMinutes != 0) {
    j["delayMinutes"] = s.DelayMinutes;
  }
  if (s.WindowMinutes != 0) {
    j["windowMinutes"] = s.WindowMinutes;
  }
  j["removalRequestedAt"] = base::TimeJSON(s.RemovalRequestedAt);
  return j;
}

base::Result<State> FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) {
    return base::Fail(base::WrapAs(base::Error(base::ErrBadJSON), "json: lock is not an object"));
  }
  State s;
  for (auto st : {base::ReadMember(j, "termEndsAt", s.TermEndsAt),
                  base::ReadMember(j, "termMinutes", s.TermMinutes),
                  base::ReadMember(j, "partnerHash", s.PartnerHash),
                  base::ReadMember(j, "delayHours", s.DelayHours),
                  base::ReadMember(j, "delayMinutes", s.DelayMinutes),
                  base::ReadMember(j, "windowMinutes", s.WindowMinutes),
                  base::ReadMember(j, "removalRequestedAt", s.RemovalRequestedAt)}) {
    if (!st) {
      return base::Fail(base::Wrap(std::move(st.error()), "lock"));
    }
  }
  // Bounded before anything turns them into durations.
  struct Limit {
    const char* key;
    std::int64_t value, min, max;
  };
  const Limit limits[] = {
      {"termMinutes", s.TermMinutes, -MaxTermMinutes, MaxTermMinutes},  // 0 or less: no term
      {"delayHours", s.DelayHours, 0, 720},
      {"delayMinutes", s.DelayMinutes, 0, 1440},
      {"windowMinutes", s.WindowMinutes, std::numeric_limits<std::int64_t>::min(), 10080}};
  for (const Limit& l : limits) {
    if (l.value < l.min || l.value > l.max) {
      return base::Fail(base::WrapAs(base::Error(base::ErrBadJSON),
                                     fmt::format("lock: \"{}\" out of range", l.key)));
    }
  }
  return s;
}

}  // namespace hushgate::lock
