#include "base/error.h"

#include <gtest/gtest.h>

namespace hushgate::base {
namespace {

constexpr Fixed ErrOne{"one failed"};
constexpr Fixed ErrTwo{"one failed"};  // same text, different identity
constexpr Fixed ErrCoded{"mod.coded", "a coded failure"};

TEST(Error, FixedErrorsAreFoundByIdentityThroughWraps) {
  const Error wrapped = Wrap(Wrap(Error(ErrOne), "inner step"), "outer step");
  EXPECT_EQ(wrapped.Text(), "outer step: inner step: one failed");
  EXPECT_TRUE(Is(wrapped, ErrOne));
  EXPECT_FALSE(Is(wrapped, ErrTwo));
  EXPECT_FALSE(wrapped.IsFixed(ErrOne));
}

TEST(Error, WrapAsKeepsTheCauseWithAFreeText) {
  const Error err = WrapAs(Error(ErrOne), "dns on 127.0.0.1:53: one failed (bind)");
  EXPECT_EQ(err.Text(), "dns on 127.0.0.1:53: one failed (bind)");
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_TRUE(Is(err, ErrOne));
}

TEST(Error, CodedErrorsReportTheirCodeAndArguments) {
  const Error fixed(ErrCoded);
  EXPECT_TRUE(fixed.HasCode());
  EXPECT_EQ(fixed.Code(), "mod.coded");

  const Error coded = Error::Coded("lock.extend_range", {{"max", std::int64_t{365}}},
                                   "extend by 1 to 365 days");
  EXPECT_TRUE(coded.HasCode());
  EXPECT_EQ(std::get<std::int64_t>(coded.Arguments().at("max")), 365);
  EXPECT_EQ(coded.Text(), "extend by 1 to 365 days");

  EXPECT_FALSE(Error("plain").HasCode());
  EXPECT_FALSE(Error(ErrOne).HasCode());
}

TEST(Error, FailMakesAnUnexpectedResult) {
  auto f = []() -> Result<int> { return Fail(ErrOne); };
  const Result<int> r = f();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsFixed(ErrOne));
}

}  // namespace
}  // namespace hushgate::base
