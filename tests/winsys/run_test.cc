#include "winsys/internal/run.h"

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "os/errors.h"
#include "os/runner.h"

namespace hushgate::winsys {
namespace {

TEST(Psq, DoublesEveryQuotationMarkThatEndsALiteral) {
  struct Case {
    const char* name;
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", "Ethernet 2", "'Ethernet 2'"},
      {"empty", "", "''"},
      {"one quote", "Bob's", "'Bob''s'"},
      {"typographic quotes", "\u2018a\u2019 \u201ab\u201b",
       "'\u2018\u2018a\u2019\u2019 \u201a\u201ab\u201b\u201b'"},
      {"other characters stay", "$(rm) `n \"x\" ;", "'$(rm) `n \"x\" ;'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(psq(c.in), c.out);
  }
}

TEST(PsList, QuotesEachItem) {
  const std::string two[] = {"1.1.1.3", "::1"};
  EXPECT_EQ(psList(two), "('1.1.1.3','::1')");
  EXPECT_EQ(psList({}), "()");
  const std::string quoted[] = {"a'b"};
  EXPECT_EQ(psList(quoted), "('a''b')");
}

TEST(Run, NonZeroExitNamesToolArgumentsCauseAndTrimmedOutput) {
  auto runner = os::NewRunner();
  const std::string args[] = {"-c", "printf '  it went wrong \\n\\n'; exit 1"};
  Ran r = run(*runner, "sh", args);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.Status.error(), ErrExitStatus));
  EXPECT_EQ(r.Status.error().Text(),
            "sh -c printf '  it went wrong \\n\\n'; exit 1: exit status 1: it went wrong");
  EXPECT_EQ(r.Output, "  it went wrong \n\n");
}

TEST(Run, ToolThatCannotStartKeepsTheCause) {
  auto runner = os::NewRunner();
  const std::string args[] = {"x"};
  Ran r = run(*runner, "hushgate-no-such-tool", args);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.Status.error(), os::ErrNotFound));
  EXPECT_TRUE(r.Status.error().Text().starts_with("hushgate-no-such-tool x: "));
}

TEST(Run, WrappersPassTheirFixedArguments) {
  fakewin::PC pc;
  std::vector<std::vector<std::string>> seen;
  const auto record = [&](std::span<const std::string> args) {
    seen.emplace_back(args.begin(), args.end());
    return os::Exit{0, "ok"};
  };
  pc.SetTool("powershell", record);
  pc.SetTool("netsh", record);
  Ran ps = powershell(pc.System().Run, "Get-Date");
  EXPECT_TRUE(ps);
  EXPECT_EQ(ps.Output, "ok");
  const std::string args[] = {"delete", "rule", "name=x"};
  EXPECT_TRUE(netsh(pc.System().Run, args));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                               "Bypass", "-Command", "Get-Date"}));
  EXPECT_EQ(seen[1],
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=x"}));
  EXPECT_EQ(pc.Commands()[0],
            "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass "
            "-Command Get-Date");
}

}  // namespace
}  // namespace hushgate::winsys
