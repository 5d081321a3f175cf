/*
 * Exercises the lock state machine at chosen instants counted from T0, so each expectation is an
 * exact time and no clock is read. States are filled in by hand or made by New, then Phase and
 * CanRemove answer questions about them while Advance, Extend, Cancel and RequestUnlock change
 * them. Phase does not move a state forward: past a closed window it reports Locked with a zero
 * end until Advance is called. The tables keep their states const and each loop works on a copy,
 * which also lets refused calls be compared with the untouched original.
 */
#include "lock/lock.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json.h"
#include "msg/msg.h"

namespace hushgate::lock {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;

// "correct horse" with a fixed salt; see password_test.cc.
constexpr std::string_view kHash =
    "argon2id$c2FsdHNhbHRzYWx0c2FsdA$z7f72tMPGMzV9HdUDZZeWOQYatSn6dYGj7AJhTN0wh4";

const base::Time T0 = base::Time::Unix(1'767'225'600);  // 2026-01-01T00:00:00Z

// A term lock of `days` with the default window, created at T0.
State termLock(int days) {
  // WindowMinutes stays 0, which stands for the default window of one day: termLock(7) opens at T0
  // + 7 days and closes at T0 + 8 days.
  State s;
  // The length of each repeated term, kept apart from the end of the current one; 7 days are 10080
  // minutes.
  s.TermMinutes = days * 24 * 60;
  s.TermEndsAt = T0.Add(Days{days});
  return s;
}

// A lock without a term: TermEndsAt stays zero, so it opens through a removal request alone. It
// carries kHash, so "correct horse" is the password that RequestUnlock accepts.
State passwordLock(int delayHours) {
  State s;
  s.PartnerHash = std::string(kHash);
  s.DelayHours = delayHours;
  return s;
}

// Takes the state by value and returns the changed copy, so a table row can be written as one
// expression and calls can be nested to apply several changes.
State with(State s, auto&& change) {
  change(s);
  return s;
}

// Needs a failed status, because it reads st.error() unconditionally; callers assert the failure
// first. An error without a message code gives an empty string.
std::string code(const base::Status& st) {
  auto c = msg::From(st.error());
  return c ? c->Code : "";
}

// Windows and cool-downs include their first instant and exclude their last: a 7-day term is Open
// from exactly day 7 until one nanosecond before day 8.
TEST(LockPhase, FollowsTheWindowsOfTermAndRequest) {
  // With a 2-hour delay, this request cools down until T0 + 3 hours. Its one-day window then runs
  // until T0 + 27 hours, which is req + 26 hours.
  const base::Time req = T0.Add(hours{1});
  struct Case {
    std::string_view name;
    State s;
    base::Duration at;  // after T0
    Phase phase;
    // Zero when there is no end to report: a closed lock without a running term, a window that has
    // passed but was not advanced, or a window that does not close.
    base::Time ends;
  };
  // When the term window and the request window overlap, the later end is reported. A request at
  // day 6.5 without delay closes at day 7.5, so the term window's day 8 wins; one made an hour
  // into day 7 closes an hour after day 8 and wins itself. The cool-down row has no PartnerHash,
  // as Phase goes by RemovalRequestedAt and the delay.
  const Case cases[] = {
      {"term running", termLock(7), Days{1}, Phase::Locked, T0.Add(Days{7})},
      {"one nanosecond before the end", termLock(7), Days{7} - nanoseconds{1}, Phase::Locked,
       T0.Add(Days{7})},
      {"exactly at the end the window opens", termLock(7), Days{7}, Phase::Open, T0.Add(Days{8})},
      {"last instant of the window", termLock(7), Days{8} - nanoseconds{1}, Phase::Open,
       T0.Add(Days{8})},
      {"window end is outside, not yet advanced", termLock(7), Days{8}, Phase::Locked,
       base::Time{}},
      {"custom window length", with(termLock(7), [](State& s) { s.WindowMinutes = 90; }),
       Days{7} + minutes{89}, Phase::Open, T0.Add(Days{7} + minutes{90})},
      {"password only", passwordLock(2), Days{100}, Phase::Locked, base::Time{}},
      {"cool-down", with(passwordLock(2), [&](State& s) { s.RemovalRequestedAt = req; }), hours{2},
       Phase::Cooldown, req.Add(hours{2})},
      {"cool-down over exactly at its end",
       with(passwordLock(2), [&](State& s) { s.RemovalRequestedAt = req; }), hours{3}, Phase::Open,
       req.Add(hours{26})},
      {"request window closed, not advanced",
       with(passwordLock(2), [&](State& s) { s.RemovalRequestedAt = req; }), hours{27},
       Phase::Locked, base::Time{}},
      {"zero delay opens at once",
       with(passwordLock(0), [&](State& s) { s.RemovalRequestedAt = req; }), hours{1}, Phase::Open,
       req.Add(hours{24})},
      {"term of zero minutes stays open for ever",
       with(State{}, [](State& s) { s.TermEndsAt = T0; }), Days{3650}, Phase::Open, base::Time{}},
      {"open-ended term window with a request reports the request end",
       with(passwordLock(0),
            [&](State& s) {
              // TermMinutes is still 0, so the term window has no end and the request window
              // supplies the one that is reported.
              s.TermEndsAt = T0;
              s.RemovalRequestedAt = req;
            }),
       hours{2}, Phase::Open, req.Add(hours{24})},
      {"request window ending first reports the term window end",
       with(with(termLock(7), [](State& s) { s.PartnerHash = kHash; }),
            [](State& s) { s.RemovalRequestedAt = T0.Add(Days{7} - hours{12}); }),
       Days{7}, Phase::Open, T0.Add(Days{8})},
      {"request window ending later reports its own end",
       with(with(termLock(7), [](State& s) { s.PartnerHash = kHash; }),
            [](State& s) { s.RemovalRequestedAt = T0.Add(Days{7} + hours{1}); }),
       Days{7} + hours{2}, Phase::Open, T0.Add(Days{8} + hours{1})},
      {"cool-down during a running term",
       with(with(termLock(7), [](State& s) { s.DelayHours = 5; }),
            [](State& s) { s.RemovalRequestedAt = T0.Add(Days{1}); }),
       Days{1} + hours{4}, Phase::Cooldown, T0.Add(Days{1} + hours{5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called on the const case without Advance, which is what lets the rows past a window's end
    // show the state before it is moved on.
    const PhaseAt p = c.s.Phase(T0.Add(c.at));
    EXPECT_EQ(Name(p.Phase), Name(c.phase));
    EXPECT_EQ(base::FormatRFC3339(p.Ends), base::FormatRFC3339(c.ends));
  }
}

// One cycle is term plus window, 8 days for a 7-day term, so the ends fall on days 7, 15 and 23.
// On day 20 the window of day 15 closed on day 16, which leaves 23 as the next end. Counting from
// the first end rather than from now keeps late calls on the same schedule.
TEST(LockAdvance, MovesTheTermByWholeCyclesAlignedToTheFirstEnd) {
  struct Case {
    std::string_view name;
    State s;
    base::Duration at;
    // The expected result of Advance. It is true for an expired request even where the term end
    // stays as it was.
    bool changed;
    base::Time termEndsAt;
    Phase phase;
  };
  // Without a delay, the window of this request closes at T0 + 2 days. A 2-day term then restarts
  // from that close and ends at T0 + 4 days, unless the stored end is already later, as in the row
  // with day 30.
  const base::Time req = T0.Add(Days{1});
  const Case cases[] = {
      {"20 days after a 7-day lock", termLock(7), Days{20}, true, T0.Add(Days{23}), Phase::Locked},
      {"23.5 days: same end, now open", termLock(7), Days{23} + hours{12}, true, T0.Add(Days{23}),
       Phase::Open},
      {"exactly at the window end", termLock(7), Days{8}, true, T0.Add(Days{15}), Phase::Locked},
      {"inside the window nothing changes", termLock(7), Days{8} - nanoseconds{1}, false,
       T0.Add(Days{7}), Phase::Open},
      {"term of zero never closes", with(State{}, [](State& s) { s.TermEndsAt = T0; }), Days{400},
       false, T0, Phase::Open},
      {"expired request moves the term to window end plus term",
       with(with(termLock(2), [](State& s) { s.PartnerHash = kHash; }),
            [&](State& s) { s.RemovalRequestedAt = req; }),
       Days{2}, true, req.Add(Days{1} + Days{2}), Phase::Locked},
      {"expired request keeps a later term end",
       with(with(termLock(2), [](State& s) { s.TermEndsAt = T0.Add(Days{30}); }),
            [&](State& s) { s.RemovalRequestedAt = req; }),
       Days{2}, true, T0.Add(Days{30}), Phase::Locked},
      {"expired request on a password-only lock",
       with(passwordLock(0), [&](State& s) { s.RemovalRequestedAt = req; }), Days{2}, true,
       base::Time{}, Phase::Locked},
      {"pending request inside its window is kept",
       with(passwordLock(0), [&](State& s) { s.RemovalRequestedAt = req; }),
       Days{2} - nanoseconds{1}, false, base::Time{}, Phase::Open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = c.s;
    const base::Time now = T0.Add(c.at);
    // Advance has to come before the checks below, since Phase reads the stored end as it stands.
    EXPECT_EQ(s.Advance(now), c.changed);
    EXPECT_EQ(base::FormatRFC3339(s.TermEndsAt), base::FormatRFC3339(c.termEndsAt));
    EXPECT_EQ(Name(s.Phase(now).Phase), Name(c.phase));
    EXPECT_FALSE(s.Advance(now));  // settled
  }
}

// Each refusal is reached with the other limits satisfied, so the code tells which check fired. A
// refused call must leave the state exactly as it was.
TEST(LockExtend, RefusesOutOfRangeAndOutOfPhaseWithCodes) {
  // Day 1 of a 7-day term, so the range rows run in the Locked phase and cannot fail for being out
  // of phase.
  const base::Time now = T0.Add(Days{1});
  // The end is two days away while the repeating term is already 1825 days. One more day passes
  // the limit on how far ahead the end may be and trips the limit on the term's length.
  State fiveYears;
  fiveYears.TermMinutes = 1825 * 24 * 60;
  fiveYears.TermEndsAt = T0.Add(Days{2});
  struct Case {
    std::string_view name;
    State s;
    std::function<base::Status(State&)> op;
    std::string_view code;
    // A value of -1 means that neither the argument nor the English text is checked for the row.
    std::int64_t arg;  // "max" or "years"
    std::string_view english;
  };
  // The row with the end at day 1800 keeps a 7-day TermMinutes, so the length limit stays out of
  // play: 30 more days put the end 1829 days after now, which is too far ahead.
  const Case cases[] = {
      {"zero days", termLock(7), [&](State& s) { return s.Extend(0, now); }, "lock.extend_range",
       365, "extend by 1 to 365 days"},
      {"366 days", termLock(7), [&](State& s) { return s.Extend(366, now); }, "lock.extend_range",
       365, "extend by 1 to 365 days"},
      {"59 seconds", termLock(7), [&](State& s) { return s.ExtendBy(seconds{59}, now); },
       "lock.extend_range", 365, "extend by 1 minute to 365 days"},
      {"365 days and a second", termLock(7),
       [&](State& s) { return s.ExtendBy(Days{365} + seconds{1}, now); }, "lock.extend_range", 365,
       "extend by 1 minute to 365 days"},
      {"password only", passwordLock(1), [&](State& s) { return s.Extend(1, now); },
       "lock.cannot_extend", -1, ""},
      {"open window", termLock(7), [&](State& s) { return s.Extend(1, T0.Add(Days{7})); },
       "lock.cannot_extend", -1, ""},
      {"past end, not advanced", termLock(7),
       [&](State& s) { return s.Extend(1, T0.Add(Days{9})); }, "lock.cannot_extend", -1, ""},
      {"during cool-down",
       with(with(termLock(7), [](State& s) { s.DelayHours = 5; }),
            [&](State& s) { s.RemovalRequestedAt = now; }),
       [&](State& s) { return s.Extend(1, now.Add(hours{1})); }, "lock.cannot_extend", -1, ""},
      {"end more than five years ahead",
       with(termLock(7), [](State& s) { s.TermEndsAt = T0.Add(Days{1800}); }),
       [&](State& s) { return s.Extend(30, now); }, "lock.term_ahead", 5,
       "the lock cannot end more than 5 years from now"},
      {"five-year term by one day", fiveYears, [&](State& s) { return s.Extend(1, now); },
       "lock.term_long", 5, "the lock time cannot be longer than 5 years"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = c.s;
    const base::Status st = c.op(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(code(st), c.code);
    if (c.arg >= 0) {
      // The argument is named differently from row to row, so the test requires exactly one and
      // reads its value without the name.
      const auto& args = st.error().Arguments();
      ASSERT_EQ(args.size(), 1u);
      EXPECT_EQ(std::get<std::int64_t>(args.begin()->second), c.arg);
      EXPECT_EQ(st.error().Text(), c.english);
    }
    EXPECT_EQ(s, c.s);  // unchanged
  }
}

// An extension moves the current end and also the stored term, so terms after the next window have
// the new length: 7 + 3 days gives 10 for both.
TEST(LockExtend, LengthensEndAndEveryLaterTerm) {
  const base::Time now = T0.Add(Days{1});
  State s = termLock(7);
  ASSERT_TRUE(s.Extend(3, now));
  EXPECT_EQ(s.TermEndsAt, T0.Add(Days{10}));
  EXPECT_EQ(s.TermMinutes, 10 * 24 * 60);

  // Seconds of a duration are dropped from the term, not from the end.
  ASSERT_TRUE(s.ExtendBy(minutes{2} + seconds{30}, now));
  EXPECT_EQ(s.TermEndsAt, T0.Add(Days{10} + minutes{2} + seconds{30}));
  // Two minutes and 30 seconds add 2 to the term, 14400 to 14402, because it is stored in whole
  // minutes; the end above keeps the 30 seconds.
  EXPECT_EQ(s.TermMinutes, 10 * 24 * 60 + 2);

  // A term lock without a repeating term keeps TermMinutes 0.
  State once;
  // TermMinutes 0 means that the lock does not repeat. Adding the extension to it would turn a
  // single term into a one-day repeating one.
  once.TermEndsAt = T0.Add(Days{3});
  ASSERT_TRUE(once.Extend(1, now));
  EXPECT_EQ(once.TermEndsAt, T0.Add(Days{4}));
  EXPECT_EQ(once.TermMinutes, 0);

  // Ending exactly five years ahead is allowed; a nanosecond more is not.
  State far;
  // Ten days short of the limit, so that a 10-day extension, well within the extension range,
  // lands exactly on it.
  far.TermEndsAt = now.Add(MaxTermAhead - Days{10});
  // Copied before the successful call below, so both attempts start from the same end.
  State farther = far;
  EXPECT_TRUE(far.ExtendBy(Days{10}, now));
  const base::Status over = farther.ExtendBy(Days{10} + nanoseconds{1}, now);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Code(), "lock.term_ahead");
}

// The refusal names its reason and carries the end twice: as a UTC argument in whole seconds for
// programs, and as English text in the time's own offset for people.
TEST(LockCanRemove, ReportsWhyAndUntilWhen) {
  // The offset and the fraction are there to tell the two forms apart: 10:30:00.75+01:00 becomes
  // 09:30:00Z in the argument and 10:30:00 in the text.
  const base::Time until = base::ParseRFC3339("2026-12-20T10:30:00.75+01:00").value();
  State term;
  term.TermEndsAt = until;
  term.TermMinutes = 60;
  const base::Time now = until.Add(-hours{1});

  const base::Status locked = term.CanRemove(now);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Code(), "lock.term_active");
  EXPECT_EQ(std::get<std::string>(locked.error().Arguments().at("until")), "2026-12-20T09:30:00Z");
  EXPECT_EQ(locked.error().Text(), "locked until 2026-12-20 10:30:00");
  EXPECT_EQ(
      msg::WireText(locked.error()),
      R"([[lock.term_active|{"until":"2026-12-20T09:30:00Z"}]] locked until 2026-12-20 10:30:00)");

  State cool = passwordLock(3);
  // The request is made at 09:30 in +01:00, so three hours of delay end at 12:30 in the text and
  // 11:30Z in the argument. The offset survives the addition.
  cool.RemovalRequestedAt = now;
  const base::Status pending = cool.CanRemove(now.Add(hours{1}));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().Code(), "lock.delay_pending");
  EXPECT_EQ(std::get<std::string>(pending.error().Arguments().at("until")), "2026-12-20T11:30:00Z");
  EXPECT_EQ(pending.error().Text(), "waiting period ends 2026-12-20 12:30:00");

  // With neither a term nor a request there is no end to name, so the refusal is the fixed
  // ErrNotOpen instead of an error with an "until" argument.
  const base::Status closed = passwordLock(3).CanRemove(now);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrNotOpen));
  EXPECT_EQ(closed.error().Code(), "lock.not_open");

  // Removal is allowed from the exact end of a term or a cool-down, matching the instant at which
  // Phase turns to Open.
  EXPECT_TRUE(term.CanRemove(until));
  EXPECT_TRUE(cool.CanRemove(now.Add(hours{3})));
}

// Cancelling an open term window counts the new term from now, not from the schedule: day 7 plus 3
// hours gives day 14 plus 3 hours. Where the term is still running, only the request is dropped
// and the end stays. With a term of zero there is nothing to restart, so the lock stays open.
TEST(LockCancel, ClosesOpenWindowsAndCoolDowns) {
  struct Case {
    std::string_view name;
    State s;
    base::Duration at;
    base::Time termEndsAt;
    bool requestCleared;
    Phase after;
  };
  const base::Time req = T0.Add(Days{1});
  const Case cases[] = {
      {"open term window starts a fresh term", termLock(7), Days{7} + hours{3},
       T0.Add(Days{14} + hours{3}), true, Phase::Locked},
      {"cool-down is cleared",
       with(with(termLock(7), [](State& s) { s.DelayHours = 4; }),
            [&](State& s) { s.RemovalRequestedAt = req; }),
       Days{1} + hours{1}, T0.Add(Days{7}), true, Phase::Locked},
      {"open request window during a running term keeps the term",
       with(termLock(7), [&](State& s) { s.RemovalRequestedAt = req; }), Days{1} + hours{1},
       T0.Add(Days{7}), true, Phase::Locked},
      {"locked: nothing", with(termLock(7), [](State& s) { s.PartnerHash = kHash; }), Days{1},
       T0.Add(Days{7}), false, Phase::Locked},
      {"open-ended term window stays open", with(State{}, [](State& s) { s.TermEndsAt = T0; }),
       Days{1}, T0, true, Phase::Open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = c.s;
    const base::Time now = T0.Add(c.at);
    s.Cancel(now);
    EXPECT_EQ(base::FormatRFC3339(s.TermEndsAt), base::FormatRFC3339(c.termEndsAt));
    // A state that had no request must still have none afterwards, so requestCleared decides the
    // outcome just for rows that start with one.
    EXPECT_EQ(s.RemovalRequestedAt.IsZero(), c.requestCleared || c.s.RemovalRequestedAt.IsZero());
    EXPECT_EQ(Name(s.Phase(now).Phase), Name(c.after));
  }
}

// A wrong password changes nothing, and repeating the right one does not restart the wait, so the
// first request fixes both the end of the cool-down and the end of the window.
TEST(LockRequestUnlock, OnlyTheRightPasswordStartsTheCoolDownOnce) {
  // A term lock has no PartnerHash, so the call is refused as having no password rather than as a
  // wrong one.
  State none = termLock(7);
  EXPECT_TRUE(base::Is(none.RequestUnlock("x", T0).error(), ErrNoPassword));

  State s = passwordLock(2);
  const base::Time first = T0.Add(hours{1});
  auto wrong = s.RequestUnlock("wrong", first);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrWrongPassword));
  EXPECT_EQ(s, passwordLock(2));

  ASSERT_TRUE(s.RequestUnlock("correct horse", first));
  EXPECT_EQ(s.RemovalRequestedAt, first);
  EXPECT_EQ(s.Phase(first).Phase, Phase::Cooldown);

  // Again during the cool-down and in the open window: success, nothing restarts.
  ASSERT_TRUE(s.RequestUnlock("correct horse", first.Add(hours{1})));
  // The cool-down ended at first + 2 hours and the window lasts until first + 26 hours, so this
  // call falls in the Open phase.
  ASSERT_TRUE(s.RequestUnlock("correct horse", first.Add(hours{3})));
  EXPECT_EQ(s.RemovalRequestedAt, first);
}

// Having chosen neither a term nor a password is reported before any range is checked; delay and
// window alone do not count as a choice. The range check must come before days are turned into
// minutes, or INT64_MAX days would overflow in the multiplication.
TEST(LockNew, ChecksOptionsThenLimits) {
  struct Case {
    std::string_view name;
    Config cfg;
    // Null means that the configuration is accepted.
    const base::Fixed* err;
  };
  const Case cases[] = {
      {"nothing chosen", {}, &ErrNoOption},
      {"nothing chosen beats out-of-range values",
       {.DelayHours = 9999, .WindowMinutes = -5},
       &ErrNoOption},
      {"term days 3651", {.TermDays = 3651}, &ErrBadConfig},
      {"term days -1 with minutes", {.TermDays = -1, .TermMinutes = 30}, &ErrBadConfig},
      {"window 10081", {.TermDays = 1, .WindowMinutes = 10081}, &ErrBadConfig},
      {"delay hours 721", {.TermDays = 1, .DelayHours = 721}, &ErrBadConfig},
      {"delay minutes 1441", {.TermDays = 1, .DelayMinutes = 1441}, &ErrBadConfig},
      {"term minutes 1441", {.TermMinutes = 1441}, &ErrBadConfig},
      {"days that overflow", {.TermDays = INT64_MAX}, &ErrBadConfig},
      {"all limits at their top",
       {.TermDays = 3650,
        .DelayHours = 720,
        .TermMinutes = 1440,
        .DelayMinutes = 1440,
        .WindowMinutes = 10080},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = New(c.cfg, T0);
    if (c.err == nullptr) {
      EXPECT_TRUE(s);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), *c.err));
    // Every refusal here must also carry a message code, not just match its fixed error.
    EXPECT_TRUE(msg::From(s.error()));
  }
}

// Days and minutes add up to one term: 7 * 1440 + 30 = 10110 minutes, with the first end that long
// after T0.
TEST(LockNew, BuildsTermAndPasswordRecords) {
  auto term = New({.TermDays = 7, .DelayHours = 5, .TermMinutes = 30, .WindowMinutes = 60}, T0);
  ASSERT_TRUE(term);
  EXPECT_EQ(term->TermMinutes, 7 * 24 * 60 + 30);
  EXPECT_EQ(term->TermEndsAt, T0.Add(Days{7} + minutes{30}));
  EXPECT_EQ(term->WindowMinutes, 60);
  EXPECT_EQ(term->DelayHours, 0);  // no password: no delay
  EXPECT_TRUE(term->PartnerHash.empty());

  auto partner = New({.PartnerPassword = "pw", .DelayHours = 2, .DelayMinutes = 15}, T0);
  ASSERT_TRUE(partner);
  EXPECT_TRUE(partner->TermEndsAt.IsZero());
  EXPECT_EQ(partner->TermMinutes, 0);
  EXPECT_EQ(partner->Delay(), hours{2} + minutes{15});
  EXPECT_EQ(partner->Window(), DefaultWindow);
  EXPECT_TRUE(partner->PartnerHash.starts_with("argon2id$"));
  // Shows that the stored hash belongs to the given password; the request is checked against
  // PartnerHash, not against the text in the configuration.
  EXPECT_TRUE(partner->RequestUnlock("pw", T0));
}

// The comparison is made on the dumped text because a parsed object would hide the order of the
// members. Zero delayMinutes and windowMinutes are left out, while a zero removalRequestedAt is
// still written, as year 1.
TEST(LockJSON, WritesMembersInOrderWithOmissionsAndReadsThemBack) {
  State s = termLock(7);
  s.PartnerHash = kHash;
  s.DelayHours = 2;
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"termEndsAt":"2026-01-08T00:00:00Z","termMinutes":10080,"partnerHash":")" +
                std::string(kHash) +
                R"(","delayHours":2,"removalRequestedAt":"0001-01-01T00:00:00Z"})");
  // Fills in the members that were omitted above, so the round trip covers them too. The time has
  // a fraction and an offset, which the second dump must reproduce.
  s.DelayMinutes = 5;
  s.WindowMinutes = 90;
  s.RemovalRequestedAt = base::ParseRFC3339("2026-01-02T03:04:05.5+02:00").value();
  const auto back = FromJSON(nlohmann::json::parse(ToJSON(s).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(ToJSON(*back).dump(), ToJSON(s).dump());

  // A wrong member type, an unreadable time and a top level that is not an object each come back
  // as an error result instead of an exception.
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"termMinutes":"7"})")));
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"termEndsAt":"yesterday"})")));
  EXPECT_FALSE(FromJSON(nlohmann::json::parse("[]")));
}

// Numbers and times from outside are bounded before they become durations or instants.
TEST(LockRange, ChecksComeBeforeEveryConversion) {
  const base::Time now = T0.Add(Days{1});
  constexpr std::int64_t limit = MaxExtendDays * 24 * 60;
  struct Case {
    std::string_view name;
    std::int64_t minutes;
    bool accepted;
  };
  // 307'445'736 minutes are 18'446'744'160 seconds. In nanoseconds that is about 86 seconds more
  // than 2^64, so a wrapped 64-bit product would pass for a valid extension of a minute and a
  // half. The count itself therefore has to be checked before it is converted.
  const Case cases[] = {
      {"one minute", 1, true},
      {"365 days, the limit", limit, true},
      {"one minute above", limit + 1, false},
      {"overflows nanoseconds", 307'445'736, false},
      {"overflows nanoseconds, as days", std::int64_t{307'445'736} * 24 * 60, false},
      {"largest count", std::numeric_limits<std::int64_t>::max(), false},
      {"zero", 0, false},
      {"most negative", std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = termLock(7);
    const base::Status st = s.ExtendMinutes(c.minutes, now);
    if (c.accepted) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(s.TermEndsAt, termLock(7).TermEndsAt.Add(minutes{c.minutes}));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(code(st), "lock.extend_range");
    EXPECT_EQ(s, termLock(7));
  }
  // The same rule for the entry point that takes days: the limit applies to the day count before
  // any multiplication.
  for (std::int64_t days :
       {std::int64_t{366}, std::int64_t{106'751'992}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(days);
    State s = termLock(7);
    const base::Status st = s.Extend(days, now);
    ASSERT_FALSE(st);
    EXPECT_EQ(code(st), "lock.extend_range");
    EXPECT_EQ(s, termLock(7));
  }
}

// Both dates are more than 292 years after the lock's end, beyond what a signed 64-bit count of
// nanoseconds can span. The number of cycles to skip therefore cannot be worked out from a
// difference held in nanoseconds.
TEST(LockRange, AdvanceCenturiesLaterLandsOnTheScheduleAroundNow) {
  for (std::string_view when : {"2400-06-01T12:00:00Z", "9000-01-01T00:00:00Z"}) {
    SCOPED_TRACE(when);
    const base::Time now = base::ParseRFC3339(when).value();
    State s = termLock(7);
    ASSERT_TRUE(s.Advance(now));
    const base::Duration cycle = s.Term() + s.Window();
    // The first end of the series whose window has not closed at `now`.
    EXPECT_TRUE(now.Before(s.TermEndsAt.Add(s.Window())));
    // The window one cycle earlier has already closed. With the check above this leaves exactly
    // one possible end in the series.
    EXPECT_FALSE(now.Before(s.TermEndsAt.Add(s.Window() - cycle)));
    // Still aligned to the first end: a whole number of cycles later, in seconds.
    const std::int64_t moved = s.TermEndsAt.UnixSeconds() - termLock(7).TermEndsAt.UnixSeconds();
    EXPECT_EQ(moved % std::chrono::duration_cast<seconds>(cycle).count(), 0);
    EXPECT_FALSE(s.Advance(now));
  }
}

// Loading applies the limits on lengths that New enforces, so a stored record cannot bring in a
// value that overflows later. The limit on the term works on its size in both directions: -5257441
// is refused while -1 loads. The last row looks like year 9999, but its offset of minus one minute
// makes it 10000-01-01T00:00:59 in UTC.
TEST(LockRange, RecordsWithLengthsNoLockCanHaveAreRefused) {
  struct Case {
    std::string_view name, json;
    const base::Fixed* err;
  };
  const Case cases[] = {
      {"term in minutes past nanoseconds", R"({"termMinutes":307445736})", &base::ErrBadJSON},
      {"term one above the longest", R"({"termMinutes":5257441})", &base::ErrBadJSON},
      {"negative term past the longest", R"({"termMinutes":-5257441})", &base::ErrBadJSON},
      {"delay hours", R"({"delayHours":9223372036854775807})", &base::ErrBadJSON},
      {"delay minutes", R"({"delayMinutes":1441})", &base::ErrBadJSON},
      {"window", R"({"windowMinutes":10081})", &base::ErrBadJSON},
      {"end in year 10000", R"({"termEndsAt":"10000-01-01T00:00:00Z"})", &base::ErrBadTime},
      {"end in year 10000 in UTC", R"({"termEndsAt":"9999-12-31T23:59:59-00:01"})",
       &base::ErrBadTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FromJSON(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.err)) << r.error().Text();
  }
  // Each length at its top value still loads. The term is 3650 days plus 1440 minutes: 3650 * 1440
  // + 1440 = 5257440.
  auto longest = FromJSON(nlohmann::json::parse(
      R"({"termMinutes":5257440,"delayHours":720,"delayMinutes":1440,"windowMinutes":10080})"));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->TermMinutes, MaxTermMinutes);
  // A term of 0 or less means no repeating term, and such a record still loads.
  auto none = FromJSON(nlohmann::json::parse(R"({"termMinutes":-1})"));
  ASSERT_TRUE(none);
  EXPECT_LE(none->Term(), base::Duration::zero());
}

}  // namespace
}  // namespace hushgate::lock
