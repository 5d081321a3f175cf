#include "winsys/run.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "os/errors.h"
#include "os/runner.h"
#include "winsys/internal/adapters.h"
#include "winsys/internal/files.h"
#include "winsys/paths.h"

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
  Ran r = run(*runner, "sh", args, ToolLimit);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.Status.error(), ErrExitStatus));
  EXPECT_EQ(r.Status.error().Text(),
            "sh -c printf '  it went wrong \\n\\n'; exit 1: exit status 1: it went wrong");
  EXPECT_EQ(r.Output, "  it went wrong \n\n");
}

TEST(Run, ToolThatCannotStartKeepsTheCause) {
  auto runner = os::NewRunner();
  const std::string args[] = {"x"};
  Ran r = run(*runner, "hushgate-no-such-tool", args, ToolLimit);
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
  Ran ps = powershell(pc.System().Run, "Get-Date", ScriptLimit);
  EXPECT_TRUE(ps);
  EXPECT_EQ(ps.Output, "ok");
  const std::string args[] = {"delete", "rule", "name=x"};
  EXPECT_TRUE(netsh(pc.System().Run, args, ToolLimit));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                               "Bypass", "-Command", "Get-Date"}));
  EXPECT_EQ(seen[1],
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=x"}));
  EXPECT_EQ(pc.Commands()[0],
            "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass "
            "-Command Get-Date");
  const std::filesystem::path system = pc.SystemDir();
  const auto launches = pc.Launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].Path, (system / "WindowsPowerShell" / "v1.0" / "powershell.exe").string());
  EXPECT_EQ(launches[0].Limit, ScriptLimit);
  EXPECT_EQ(launches[1].Path, (system / "netsh.exe").string());
  EXPECT_EQ(launches[1].Limit, ToolLimit);
}

// Every tool the adapter, pause and permission steps start is the System folder's own, and
// none runs without a time limit; a hung one is ended at its limit.
TEST(Run, SystemToolsStartByFullPathWithALimit) {
  fakewin::PC pc;
  pc.AddAdapter({.Name = "Ethernet", .InterfaceGuid = "{G}", .InterfaceDescription = "NIC"});
  DNSPasses passes;
  state::Settings s;
  ASSERT_TRUE(pointDNSAtUs(pc.System(), passes, s));
  ASSERT_TRUE(PauseDNS(pc.System(), s));
  const Paths paths = DefaultPaths(pc.System().Proc);
  std::filesystem::create_directories(paths.InstallDir);
  std::filesystem::create_directories(paths.DataDir);
  ASSERT_TRUE(lockDownFiles(pc.System(), paths, false));

  std::set<std::string> tools;
  for (const fakewin::Launch& l : pc.Launches()) {
    SCOPED_TRACE(l.Path);
    EXPECT_TRUE(l.Path.starts_with(pc.SystemDir()));
    EXPECT_GT(l.Limit, base::Duration::zero());
    EXPECT_LE(l.Limit, ScriptLimit);
    tools.insert(std::filesystem::path(l.Path).filename().string());
  }
  EXPECT_EQ(tools,
            (std::set<std::string>{"icacls.exe", "ipconfig.exe", "netsh.exe", "powershell.exe"}));

  pc.Hang("icacls");
  const base::Time before = pc.Now();
  auto st = lockDownFiles(pc.System(), paths, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), os::ErrTimedOut)) << st.error().Text();
  EXPECT_EQ(pc.Now().Sub(before), 3 * ToolLimit);  // two resets, then the failing grant
}

}  // namespace
}  // namespace hushgate::winsys
