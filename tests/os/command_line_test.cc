#include "os/command_line.h"

#include <string_view>

#include <gtest/gtest.h>

namespace hushgate::os {
namespace {

TEST(QuoteArg, QuotesWhatTheParserWouldSplitOrUnescape) {
  struct Case {
    std::string_view name, arg, want;
    QuoteOptions opts = {};
  };
  constexpr Case cases[] = {
      {"plain", "plain", "plain"},
      {"empty", "", R"("")"},
      {"blank", "a b", R"("a b")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"quotation mark", R"(a"b)", R"("a\"b")"},
      {"backslashes not before a quote stay", R"(\\server\share)", R"(\\server\share)"},
      {"backslash before a quote", R"(a\"b)", R"("a\\\"b")"},
      {"backslash at the end of a quoted one", R"(a b\)", R"("a b\\")"},
      {"two at the end", R"(C:\a b\\)", R"("C:\a b\\\\")"},
      {"backslash at the end of a plain one", R"(C:\dir\)", R"(C:\dir\)"},
      {"always: a plain one in quotes", R"(C:\P\x.txt)", R"("C:\P\x.txt")", {.Always = true}},
      {"always: the end doubled", R"(C:\dir\)", R"("C:\dir\\")", {.Always = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteArg(c.arg, c.opts), c.want);
  }
}

}  // namespace
}  // namespace hushgate::os
