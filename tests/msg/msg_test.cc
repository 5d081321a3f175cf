/*
 * Covers the one-line form "[[code|arguments]] English text" in which a coded error travels as
 * plain text. WireText and Wire write it from an error chain, From finds the code in such a chain,
 * and Read splits a received line back into code, arguments and text. Errors without a usable code
 * pass through unchanged, and Read returns nothing for a line that does not fit the form.
 */
#include "msg/msg.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace hushgate::msg {
namespace {

constexpr base::Fixed ErrPlain{"disk on fire"};
// With two strings the first is the code and the second the text; ErrPlain above has just a text
// and so stays uncoded.
constexpr base::Fixed ErrCodedFixed{"lock.wrong_password", "wrong partner password"};

// An error type of its own that supplies its code through MsgCode and its English through Text. Of
// turns it into a base::Error, and both are built from the same field, so argument and text agree.
struct Until {
  std::string at;
  Coded MsgCode() const { return {"lock.term_active", {{"until", at}}}; }
  std::string Text() const { return "locked until " + at; }
};

TEST(MsgWire, BuildsTheOneLineForm) {
  struct Case {
    std::string_view name;
    base::Error err;
    std::string_view wire;
  };
  // Arguments are written in key order, not in the order given: "max" is listed first here but
  // comes out after "a", and the quote in x"y is escaped. Context from Wrap goes behind the
  // brackets, outermost first, so the code stays at the start of the line.
  const Case cases[] = {
      {"arguments as compact sorted JSON",
       Newf("lock.extend_range", {{"max", std::int64_t{365}}, {"a", std::string("x\"y")}},
            "extend by 1 to {} days", 365),
       R"([[lock.extend_range|{"a":"x\"y","max":365}]] extend by 1 to 365 days)"},
      {"empty arguments leave nothing between bar and brackets",
       New("lock.no_option", "choose a time, a partner password, or both"),
       "[[lock.no_option|]] choose a time, a partner password, or both"},
      {"wrapped context stays in the English part",
       base::Wrap(base::Wrap(Newf("lock.term_ahead", {{"years", std::int64_t{5}}},
                                  "the lock cannot end more than {} years from now", 5),
                             "extend"),
                  "install"),
       R"([[lock.term_ahead|{"years":5}]] install: extend: the lock cannot end more than 5 years from now)"},
      {"fixed coded error", base::Wrap(base::Error(ErrCodedFixed), "unlock"),
       "[[lock.wrong_password|]] unlock: wrong partner password"},
      {"a coder", Of(Until{"2026-12-20T09:30:00Z"}),
       R"([[lock.term_active|{"until":"2026-12-20T09:30:00Z"}]] locked until 2026-12-20T09:30:00Z)"},
      {"uncoded error unchanged", base::Wrap(base::Error(ErrPlain), "save"), "save: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WireText(c.err), c.wire);
    // Wire must give an error whose text is exactly what WireText returns.
    EXPECT_EQ(Wire(c.err).Text(), c.wire);
  }
}

// The fixed error can still be found with base::Is after Wire, so callers can go on testing for
// it; passing through adds no code either.
TEST(MsgWire, UncodedErrorPassesThroughWithItsIdentity) {
  const base::Error err = base::Wrap(base::Error(ErrPlain), "save");
  const base::Error out = Wire(err);
  EXPECT_TRUE(base::Is(out, ErrPlain));
  EXPECT_FALSE(From(out));
}

TEST(MsgFrom, FindsTheOutermostCoderAndRefusesAnEmptyCode) {
  // The code sits two layers down, below a Wrap that adds a prefix and a WrapAs that brings its
  // own full text. From has to walk the chain rather than look at the top error.
  auto c = From(base::WrapAs(base::Wrap(New("lock.not_open", "locked"), "x"), "y: x: locked"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Code, "lock.not_open");
  EXPECT_TRUE(c->Args.empty());

  // The only coder in the chain offers an empty code: not coded, and Wire leaves it alone.
  const base::Error empty = base::Wrap(base::Error::Coded("", {}, "offers no code"), "z");
  EXPECT_FALSE(From(empty));
  EXPECT_EQ(WireText(empty), "z: offers no code");
}

// The argument keeps the machine-readable time while the English has its own formatting, so each
// must come back from its own part of the line.
TEST(MsgRead, ReadsWhatWireWrites) {
  const base::Error err =
      base::Wrap(Newf("lock.delay_pending", {{"until", std::string("2026-12-20T09:30:00Z")}},
                      "waiting period ends {}", "2026-12-20 09:30:00"),
                 "remove");
  auto w = Read(WireText(err));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Code, "lock.delay_pending");
  EXPECT_EQ(std::get<std::string>(w->Args.at("until")), "2026-12-20T09:30:00Z");
  EXPECT_EQ(w->English, "remove: waiting period ends 2026-12-20 09:30:00");
}

// The end of the arguments has to be found by reading the JSON: in {"s":"}"} the first closing
// brace belongs to a string. After that the first "]]" ends the header, and later ones are part of
// the text.
TEST(MsgRead, SplitsAtTheFirstClosingAfterTheArguments) {
  struct Case {
    std::string_view name, text;
    // When false, Read must return nothing and the fields after it are not looked at.
    bool coded;
    std::string_view code, english;
    std::size_t args;
  };
  constexpr Case cases[] = {
      {"brackets inside the English text", R"([[a.b|{"n":1}]] x ]] y }]] z)", true, "a.b",
       "x ]] y }]] z", 1},
      {"brackets in text without arguments", "[[a.b|]] keep ]] this", true, "a.b", "keep ]] this",
       0},
      {"closing brace inside a string argument", R"([[a.b|{"s":"}"}]] t)", true, "a.b", "t", 1},
      {"no blank after the brackets", "[[a_1.b|]]text", true, "a_1.b", "text", 0},
      {"only one blank is dropped", "[[a|]]  two", true, "a", " two", 0},
      {"upper-case code", "[[Lock.x|]] t", false, "", "", 0},
      {"empty code", "[[|]] t", false, "", "", 0},
      {"no bar", "[[lock.x]] t", false, "", "", 0},
      {"plain message", "could not start: access denied", false, "", "", 0},
      {"arguments not closed", R"([[a|{"n":1] t)", false, "", "", 0},
      {"arguments not JSON", "[[a|{nope}]] t", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Read(c.text);
    // Asserted before the result is used, so a row with the wrong outcome stops here instead of
    // comparing an absent value.
    ASSERT_EQ(w.has_value(), c.coded);
    if (w) {
      EXPECT_EQ(w->Code, c.code);
      EXPECT_EQ(w->English, c.english);
      EXPECT_EQ(w->Args.size(), c.args);
    }
  }
}

// Integer arguments are 64-bit signed: a number outside that range is refused rather than
// read as another number.
TEST(MsgRead, TakesIntegersOnlyInTheSigned64BitRange) {
  struct Case {
    std::string_view name, text;
    bool coded;
    std::int64_t n;
  };
  // One past the largest value still fits an unsigned 64-bit integer, and converting that to
  // signed would give the smallest value. Range and type must therefore be checked before the
  // conversion.
  constexpr Case cases[] = {
      {"largest", R"([[a|{"n":9223372036854775807}]] t)", true, std::numeric_limits<std::int64_t>::max()},
      {"smallest", R"([[a|{"n":-9223372036854775808}]] t)", true, std::numeric_limits<std::int64_t>::min()},
      {"one past the largest", R"([[a|{"n":9223372036854775808}]] t)", false, 0},
      {"largest unsigned", R"([[a|{"n":18446744073709551615}]] t)", false, 0},
      {"fraction", R"([[a|{"n":1.5}]] t)", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Read(c.text);
    ASSERT_EQ(w.has_value(), c.coded);
    if (w) {
      EXPECT_EQ(std::get<std::int64_t>(w->Args.at("n")), c.n);
    }
  }
}

// wired starts from the separate parts instead of an error chain and must produce the same line.
// Its result has no code of its own, as the code is already in the text.
TEST(MsgWired, MatchesWireOfTheSameParts) {
  const base::Args args{{"max", std::int64_t{365}}};
  EXPECT_EQ(wired("lock.extend_range", args, "extend by 1 to 365 days").Text(),
            WireText(base::Error::Coded("lock.extend_range", args, "extend by 1 to 365 days")));
  EXPECT_FALSE(wired("a", {}, "t").HasCode());
}

}  // namespace
}  // namespace hushgate::msg
