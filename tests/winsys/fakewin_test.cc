// The simulated Windows itself: what the product's tests rely on it to do.
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "fakewin/ps.h"
#include "os/errors.h"
#include "os/resolver.h"
#include "winsys/admin.h"
#include "winsys/internal/adapters.h"
#include "winsys/run.h"

namespace hushgate::fakewin {
namespace {

TEST(FakeWin, UnknownInvocationsFailTheTest) {
  PC pc;
  const std::string args[] = {"/all"};
  const auto inSystem = [&](std::string_view exe) {
    return (std::filesystem::path(pc.SystemDir()) / exe).string();
  };
  constexpr auto limit = std::chrono::seconds(10);
  EXPECT_NONFATAL_FAILURE((void)pc.System().Run.Run(inSystem("ipconfig.exe"), args, limit),
                          "unknown invocation");
  EXPECT_NONFATAL_FAILURE(
      (void)winsys::powershell(pc.System().Run, "Get-NetAdapter", winsys::ScriptLimit),
      "unknown invocation");
  // A known form with one character changed is unknown too.
  EXPECT_NONFATAL_FAILURE(
      (void)winsys::powershell(pc.System().Run,
                               "Set-DnsClientServerAddress -InterfaceAlias 'x' "
                               "-ServerAddresses ('1.1.1.3') -ErrorAction Continue",
                               winsys::ScriptLimit),
      "unknown invocation");
  EXPECT_NONFATAL_FAILURE((void)pc.System().Run.Run(inSystem("sc.exe"), {}, limit),
                          "unknown invocation");
}

// A planted ipconfig.exe beside the program once ran instead of the system's.
TEST(FakeWin, ToolsAreFoundOnlyByTheirFullPathInTheSystemFolderAndRunWithALimit) {
  PC pc;
  os::Runner& run = pc.System().Run;
  const std::string flush[] = {"/flushdns"};
  constexpr auto limit = std::chrono::seconds(10);
  const std::string full = (std::filesystem::path(pc.SystemDir()) / "ipconfig.exe").string();
  EXPECT_TRUE(run.Run(full, flush, limit));
  EXPECT_EQ(pc.Flushes(), 1);

  base::Result<os::Exit> bare;
  EXPECT_NONFATAL_FAILURE(bare = run.Run("ipconfig.exe", flush, limit), "bare name");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(base::Is(bare.error(), os::ErrNotFound));
  auto elsewhere =
      run.Run((pc.Root() / "Program Files" / "Hushgate" / "ipconfig.exe").string(), flush, limit);
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(base::Is(elsewhere.error(), os::ErrNotFound));
  EXPECT_NONFATAL_FAILURE((void)run.Run(full, flush, base::Duration::zero()), "time limit");
  EXPECT_EQ(pc.Launches().front().Path, full);
  EXPECT_EQ(pc.Launches().front().Limit, limit);

  pc.Hang("ipconfig");
  const base::Time before = pc.Now();
  auto hung = run.Run(full, flush, limit);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(base::Is(hung.error(), os::ErrTimedOut));
  EXPECT_EQ(pc.Now().Sub(before), limit);
  EXPECT_EQ(pc.TimedOut(), 1);
}

TEST(FakeWin, ScriptCursorReadsLiteralsAsPowerShellDoes) {
  struct Case {
    std::string_view script;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"'a''b'", "a'b"},           {"'\u2019\u2019'", "\u2019"},
      {"'a'\u2018b'", "a\u2018b"},  // any two quotation marks make one
      {"'open", std::nullopt},     {"bare", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptCursor cur(c.script);
    EXPECT_EQ(cur.Str(), c.value);
  }
  ScriptCursor list("('1.1.1.3','::1')");
  EXPECT_EQ(list.List(), (std::vector<std::string>{"1.1.1.3", "::1"}));
  EXPECT_TRUE(list.AtEnd());
}

TEST(FakeWin, ResolverFilesAndNetworkOnCue) {
  PC pc;
  pc.SetName("example.com", {"192.0.2.1"});
  auto found = pc.System().Resolve.Lookup("EXAMPLE.com", std::chrono::seconds(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<std::string>{"192.0.2.1"});
  auto missing = pc.System().Resolve.Lookup("nothing.test", std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), os::ErrNameNotFound));

  const auto path = pc.Root() / "f.txt";
  pc.FailWrites(path, 1, base::Error(os::ErrAccessDenied));
  EXPECT_FALSE(pc.System().FS.WriteSynced(path.string(), "x"));
  EXPECT_TRUE(pc.System().FS.WriteSynced(path.string(), "y"));
  EXPECT_EQ(pc.ReadFile(path), "y");

  auto http = pc.System().NewHttp({});
  os::HttpRequest req;
  req.URL = "https://example.com/";
  auto r = http->Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), os::ErrHttpConnect));
}

TEST(FakeWin, RefusesToWriteOverFilesWithBlockingAttributes) {
  PC pc;
  os::Files& files = pc.System().FS;
  const std::string path = (pc.Root() / "f.txt").string();
  const std::string tmp = (pc.Root() / "f.tmp").string();
  struct Case {
    const char* name;
    std::uint32_t attrs;
    bool replaceRefused;
  };
  const Case cases[] = {
      {"read-only", os::AttrReadOnly, true},
      {"hidden", os::AttrHidden, false},
      {"system", os::AttrSystem, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files.WriteSynced(path, "old"));
    ASSERT_TRUE(files.SetAttributes(path, c.attrs));
    const base::Status st = files.WriteSynced(path, "new");
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), os::ErrAccessDenied));
    EXPECT_EQ(st.error().Text(), "create " + path + ": Access is denied. (error 5)");
    EXPECT_EQ(pc.ReadFile(path), "old");

    ASSERT_TRUE(files.WriteSynced(tmp, "moved"));
    EXPECT_EQ(!files.Replace(tmp, path), c.replaceRefused);
    ASSERT_TRUE(files.SetAttributes(path, 0));
    ASSERT_TRUE(files.WriteSynced(path, "new"));
    EXPECT_EQ(pc.ReadFile(path), "new");
  }
  auto gone = files.Attributes((pc.Root() / "gone").string());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), os::ErrNotFound));
}

// What Windows refuses to a program swap: a running program can be renamed (and runs on under
// its new name) but not deleted, written or replaced; a file held open without delete sharing
// cannot be renamed; a read-only file cannot be replaced or deleted.
TEST(FakeWin, RefusesWhatWindowsRefusesToAProgramSwap) {
  PC pc;
  os::Files& files = pc.System().FS;
  const std::string exe = (pc.Root() / "HushgateService.exe").string();
  const std::string fresh = (pc.Root() / "HushgateService.exe.new").string();
  const std::string aside = (pc.Root() / "HushgateService.exe.old").string();
  const auto reset = [&] {
    pc.SetRunning(exe, false);
    pc.SetRunning(aside, false);
    pc.HoldOpen(exe, false);
    (void)files.SetAttributes(exe, 0);
    (void)files.SetAttributes(aside, 0);
    (void)files.Remove(aside);
    ASSERT_TRUE(files.WriteSynced(exe, "old"));
    ASSERT_TRUE(files.WriteSynced(fresh, "new"));
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<base::Status()> op;
    std::string text;  // empty: allowed
  };
  const Case cases[] = {
      {"running: delete", [&] { pc.SetRunning(exe, true); }, [&] { return files.Remove(exe); },
       "delete " + exe + ": Access is denied. (error 5)"},
      {"running: write", [&] { pc.SetRunning(exe, true); },
       [&] { return files.WriteSynced(exe, "x"); },
       "create " + exe +
           ": The process cannot access the file because it is being used by another process. "
           "(error 32)"},
      {"running: replace", [&] { pc.SetRunning(exe, true); },
       [&] { return files.Replace(fresh, exe); },
       "move " + fresh + " to " + exe + ": Access is denied. (error 5)"},
      {"running: rename", [&] { pc.SetRunning(exe, true); },
       [&] { return files.Rename(exe, aside); }, ""},
      {"held: rename", [&] { pc.HoldOpen(exe, true); }, [&] { return files.Rename(exe, aside); },
       "rename " + exe + " to " + aside +
           ": The process cannot access the file because it is being used by another process. "
           "(error 32)"},
      {"read-only: replace", [&] { ASSERT_TRUE(files.SetAttributes(exe, os::AttrReadOnly)); },
       [&] { return files.Replace(fresh, exe); },
       "move " + fresh + " to " + exe + ": Access is denied. (error 5)"},
      {"read-only: delete", [&] { ASSERT_TRUE(files.SetAttributes(exe, os::AttrReadOnly)); },
       [&] { return files.Remove(exe); }, "delete " + exe + ": Access is denied. (error 5)"},
      {"read-only: rename", [&] { ASSERT_TRUE(files.SetAttributes(exe, os::AttrReadOnly)); },
       [&] { return files.Rename(exe, aside); }, ""},
      {"rename onto a file", [] {}, [&] { return files.Rename(fresh, exe); },
       "rename " + fresh + " to " + exe +
           ": Cannot create a file when that file already exists. (error 183)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    const base::Status st = c.op();
    if (c.text.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.text);
      EXPECT_EQ(pc.ReadFile(exe), "old");
    }
  }

  // The process runs on from the renamed file, which is then just as protected, and the name
  // is free for the new program.
  reset();
  pc.SetRunning(exe, true);
  ASSERT_TRUE(files.Rename(exe, aside));
  EXPECT_TRUE(pc.Running(aside));
  EXPECT_FALSE(pc.Running(exe));
  EXPECT_FALSE(files.Remove(aside));
  EXPECT_FALSE(files.RemoveAll(aside));
  ASSERT_TRUE(files.Rename(fresh, exe));
  EXPECT_EQ(pc.ReadFile(exe), "new");
  pc.SetRunning(aside, false);
  EXPECT_TRUE(files.Remove(aside));
}

// As on Windows: -InterfaceAlias is a wildcard pattern, an adapter without an IP interface has
// no DNS client object, and tool output comes through the OEM code page.
TEST(FakeWin, DNSCmdletsMatchAliasesAsWildcardsAndNeedAnIPInterface) {
  PC pc;
  pc.AddAdapter({.Name = "VPN [x]", .InterfaceGuid = "{A}", .InterfaceDescription = "TAP"});
  pc.AddAdapter({.Name = "VPN x", .InterfaceGuid = "{B}", .InterfaceDescription = "TAP"});
  const std::uint32_t bound = pc.AddAdapter({.Name = "Ethernet 2",
                                             .InterfaceGuid = "{C}",
                                             .InterfaceDescription = "NIC",
                                             .IPInterface = false});
  pc.SetStaticDNS("{A}", false, {"10.0.0.1"});
  pc.SetStaticDNS("{B}", false, {"10.0.0.2"});
  pc.SetStaticDNS("{C}", false, {"10.0.0.3"});
  const auto get = [&](std::string_view target) {
    return winsys::powershell(pc.System().Run,
                              fmt::format("@(Get-DnsClientServerAddress {} | ForEach-Object {{ "
                                          "$_.ServerAddresses }}) -join ','",
                                          target),
                              winsys::ScriptLimit);
  };
  struct Case {
    std::string target;
    int code;
    std::string output;
  };
  const Case cases[] = {
      {"-InterfaceAlias 'VPN [x]'", 0, "10.0.0.2\r\n"},
      {"-InterfaceAlias 'VPN `[x`]'", 0, "10.0.0.1\r\n"},
      {"-InterfaceAlias 'vpn*'", 0, "10.0.0.1,10.0.0.2\r\n"},
      {"-InterfaceAlias 'VPN [y]'", 1,
       "Get-DnsClientServerAddress : No MSFT_DNSClientServerAddress objects found with property "
       "'InterfaceAlias' equal to 'VPN [y]'.  Verify the value of the property and retry.\r\n"},
      {"-InterfaceIndex " + std::to_string(bound), 1,
       "Get-DnsClientServerAddress : No MSFT_DNSClientServerAddress objects found with property "
       "'InterfaceIndex' equal to '" +
           std::to_string(bound) + "'.  Verify the value of the property and retry.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    winsys::Ran r = get(c.target);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.Status.has_value(), c.code == 0);
  }

  pc.AddAdapter({.Name = "Caf\u00e9 \u0421\u0435\u0442\u044c",
                 .InterfaceGuid = "{D}",
                 .InterfaceDescription = "NIC"});
  auto list = winsys::listAdapters(pc.System());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);  // "Ethernet 2" has no IP interface
  EXPECT_EQ(list->back().Name, "Caf\u00e9 ????");
}

// icacls checks a grant's account and permission string before it touches any file.
TEST(FakeWin, IcaclsAcceptsOnlyTheGrantFormsWindowsAccepts) {
  PC pc;
  const std::string dir = (pc.Root() / "ProgramData").string();
  struct Case {
    std::string grant;
    int code;
    std::string output;
  };
  const std::string ok = "Successfully processed 1 files; Failed processing 0 files\r\n";
  const Case cases[] = {
      {"*S-1-5-18:(OI)(CI)F", 0, ok},
      {"*S-1-5-32-545:(OI)(CI)RX", 0, ok},
      {"*S-1-5-32-544:(OI)(CI)(RD,X,RA)", 0, ok},
      {"*S-1-5-18:F", 0, ok},
      {"*S-1-5-18:(OI)(CI)Q", 87, "Invalid parameter \"*S-1-5-18:(OI)(CI)Q\"\r\n"},
      {"*S-1-5-18:(OI)(XI)F", 87, "Invalid parameter \"*S-1-5-18:(OI)(XI)F\"\r\n"},
      {"*S-1-5-18:(RX,ZZ)", 87, "Invalid parameter \"*S-1-5-18:(RX,ZZ)\"\r\n"},
      {"*S-1-5-18", 87, "Invalid parameter \"*S-1-5-18\"\r\n"},
      {"*S-1-5-x8:F", 1332,
       "*S-1-5-x8: No mapping between account names and security IDs was done.\r\n"
       "Successfully processed 0 files; Failed processing 1 files\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    const std::string args[] = {dir, "/inheritance:r", "/grant:r", c.grant};
    winsys::Ran r = winsys::run(pc.System().Run, winsys::IcaclsExe, args, winsys::ToolLimit);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.Status.has_value(), c.code == 0);
  }
}

TEST(FakeWin, CurrentServersAreStaticOnesElseDHCPs) {
  PC pc;
  pc.AddAdapter({.Name = "Ethernet", .InterfaceGuid = "{G}", .InterfaceDescription = "NIC"});
  pc.SetDHCPDNS("{G}", {"192.168.1.1", "192.168.1.2"});
  const std::string script =
      "@(Get-DnsClientServerAddress -InterfaceAlias 'Ethernet' | ForEach-Object { "
      "$_.ServerAddresses }) -join ','";
  winsys::Ran r = winsys::powershell(pc.System().Run, script, winsys::ScriptLimit);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.Output, "192.168.1.1,192.168.1.2\r\n");
  pc.SetStaticDNS("{G}", false, {"9.9.9.9"});
  pc.SetStaticDNS("{G}", true, {"fd00::1"});
  r = winsys::powershell(pc.System().Run, script, winsys::ScriptLimit);
  EXPECT_EQ(r.Output, "9.9.9.9,fd00::1\r\n");
}

TEST(IsAdmin, FollowsTheProcessToken) {
  PC pc;
  EXPECT_FALSE(winsys::IsAdmin(pc.System()));
  pc.SetElevated(true);
  EXPECT_TRUE(winsys::IsAdmin(pc.System()));
}

}  // namespace
}  // namespace hushgate::fakewin
