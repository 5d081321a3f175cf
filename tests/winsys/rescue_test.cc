#include "winsys/internal/rescue.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakewin/firewall.h"
#include "fakewin/pc.h"
#include "fakewin/reach.h"
#include "os/errors.h"
#include "winsys/internal/adapters.h"
#include "winsys/internal/firewall.h"
#include "winsys/internal/tasks.h"
#include "winsys/run.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

base::Time at(std::int64_t unix) {
  return base::Time::Unix(unix);
}

lock::State termUntil(base::Time end) {
  lock::State l;
  l.TermEndsAt = end;
  return l;
}

// Settings with only the fields lockEndsAt reads.
state::Settings lockSettings(std::optional<base::Time> termEnd, base::Time lease = {},
                             bool dev = false, base::Time installed = {}) {
  state::Settings st;
  if (termEnd) {
    st.Lock = termUntil(*termEnd);
  }
  st.LeaseEndsAt = lease;
  st.Dev = dev;
  st.InstalledAt = installed;
  return st;
}

TEST(LockEndsAt, TermLeaseOrDevelopmentHorizon) {
  const base::Time installed = at(1'790'000'000);
  const base::Time term = at(1'800'000'000);
  struct Case {
    const char* name;
    state::Settings st;
    base::Time want;
  };
  const Case cases[] = {
      {"no lock, no lease", lockSettings(std::nullopt), {}},
      {"lock without a term (partner password only)", lockSettings(base::Time()), {}},
      {"term end", lockSettings(term), term},
      {"lease ends before the term", lockSettings(term, at(1'795'000'000)), at(1'795'000'000)},
      {"lease ends after the term", lockSettings(term, at(1'805'000'000)), term},
      {"lease without a term", lockSettings(base::Time(), at(1'795'000'000)), at(1'795'000'000)},
      {"lease without a lock", lockSettings(std::nullopt, at(1'795'000'000)), at(1'795'000'000)},
      {"development install: install time plus 30 minutes, term and lease ignored",
       lockSettings(term, at(1'795'000'000), true, installed),
       installed.Add(std::chrono::minutes(30))},
      {"development install without an install time", lockSettings(term, {}, true), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lockEndsAt(c.st), c.want);
  }
}

// Two adapters with original settings and a VPN only learned; keys chosen so that byte order
// differs from letter-case-blind order.
state::Settings twoAdaptersAndAVPN() {
  state::Settings st;
  st.Lock = termUntil(at(1'800'000'000));
  st.OriginalDNS["{b2}"] = {.V4DHCP = true, .V4 = {}, .V6DHCP = true, .V6 = {}};
  st.OriginalDNS["{A1}"] = {
      .V4DHCP = false, .V4 = {"192.168.1.1", "9.9.9.9"}, .V6DHCP = false, .V6 = {"fd00::1"}};
  st.LearnedDNS["{A1}"] = {"192.168.1.1"};
  st.LearnedDNS["{C3}"] = {"10.8.0.1", "fd00:8::1"};
  return st;
}

TEST(BuildRescueData, AdaptersAreTheUnionOfBothMapsInByteOrder) {
  const rescueData d = buildRescueData(twoAdaptersAndAVPN(), {}, at(1'790'000'000));
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(d.GraceUntilUnix, 0);
  EXPECT_EQ(d.LockEndsAtUnix, 1'800'000'000);
  const std::vector<rescueAdapter> want = {
      {.GUID = "{A1}",
       .V4DHCP = false,
       .V4 = {"192.168.1.1", "9.9.9.9"},
       .V6DHCP = false,
       .V6 = {"fd00::1"},
       .Learned = {"192.168.1.1"}},
      {.GUID = "{C3}", .Learned = {"10.8.0.1", "fd00:8::1"}},
      {.GUID = "{b2}", .V4DHCP = true, .V6DHCP = true},
  };
  EXPECT_EQ(d.Adapters, want);
}

TEST(BuildRescueData, GraceIsThreeMinutesFromNowAndNoLockEndIsZero) {
  const base::Time now = base::Time::Unix(1'790'000'000, 999'999'999);
  const rescueData d = buildRescueData({}, {.Grace = true}, now);
  EXPECT_EQ(d.GraceUntilUnix, 1'790'000'000 + 180);
  EXPECT_EQ(d.LockEndsAtUnix, 0);
  EXPECT_TRUE(d.Adapters.empty());
}

TEST(EncodeRescueData, FixedMemberOrderTwoBlankIndentAndEmptyListsNeverNull) {
  const std::string want = R"({
  "version": 1,
  "graceUntilUnix": 1790000180,
  "lockEndsAtUnix": 1800000000,
  "adapters": [
    {
      "guid": "{A1}",
      "v4dhcp": false,
      "v4": [
        "192.168.1.1",
        "9.9.9.9"
      ],
      "v6dhcp": false,
      "v6": [
        "fd00::1"
      ],
      "learned": [
        "192.168.1.1"
      ]
    },
    {
      "guid": "{C3}",
      "v4dhcp": false,
      "v4": [],
      "v6dhcp": false,
      "v6": [],
      "learned": [
        "10.8.0.1",
        "fd00:8::1"
      ]
    },
    {
      "guid": "{b2}",
      "v4dhcp": true,
      "v4": [],
      "v6dhcp": true,
      "v6": [],
      "learned": []
    }
  ]
})";
  EXPECT_EQ(
      encodeRescueData(buildRescueData(twoAdaptersAndAVPN(), {.Grace = true}, at(1'790'000'000))),
      want);
  EXPECT_EQ(encodeRescueData(buildRescueData({}, {}, at(1'790'000'000))),
            "{\n  \"version\": 1,\n  \"graceUntilUnix\": 0,\n  \"lockEndsAtUnix\": 0,\n"
            "  \"adapters\": []\n}");
}

class RescueFilesTest : public ::testing::Test {
 protected:
  RescueFilesTest() : paths(DefaultPaths(pc.System().Proc)) {
    st = twoAdaptersAndAVPN();
    pc.SetNow(at(1'790'000'000));
  }
  base::Status write(bool grace = false) {
    return writeRescueFiles(pc.System(), paths, st, {.Grace = grace});
  }
  std::string read(const std::string& path) { return pc.ReadFile(path); }

  fakewin::PC pc;
  Paths paths;
  state::Settings st;
};

TEST_F(RescueFilesTest, WritesTheScriptAndTheDataInTheirFolders) {
  ASSERT_TRUE(write(true));
  EXPECT_EQ(paths.RescueScript, (pc.Root() / "Program Files" / "Hushgate" / "rescue.ps1").string());
  EXPECT_EQ(paths.RescueJSON, (pc.Root() / "ProgramData" / "Hushgate" / "rescue.json").string());
  EXPECT_EQ(read(paths.RescueScript), rescueScript());
  EXPECT_EQ(read(paths.RescueJSON),
            encodeRescueData(buildRescueData(st, {.Grace = true}, pc.Now())));
  EXPECT_NE(read(paths.RescueJSON).find("\"graceUntilUnix\": 1790000180,"), std::string::npos);
  EXPECT_FALSE(fs::exists(paths.RescueJSON + ".tmp"));
  EXPECT_TRUE(rescueFilesOK(pc.System().FS, paths));
}

TEST_F(RescueFilesTest, UnchangedDataIsNotRewrittenChangedDataIs) {
  ASSERT_TRUE(write());
  const std::string tmp = paths.RescueJSON + ".tmp";
  EXPECT_EQ(pc.Writes(tmp), 1);
  pc.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(write());
  EXPECT_EQ(pc.Writes(tmp), 1);
  EXPECT_EQ(pc.Writes(paths.RescueScript), 1);

  // Without grace the next write ends an install's grace period early.
  ASSERT_TRUE(write(true));
  EXPECT_EQ(pc.Writes(tmp), 2);
  ASSERT_TRUE(write(false));
  EXPECT_EQ(pc.Writes(tmp), 3);
  EXPECT_NE(read(paths.RescueJSON).find("\"graceUntilUnix\": 0,"), std::string::npos);

  st.LearnedDNS["{A1}"].push_back("192.168.1.2");
  ASSERT_TRUE(write());
  EXPECT_EQ(pc.Writes(tmp), 4);
  EXPECT_NE(read(paths.RescueJSON).find("\"192.168.1.2\""), std::string::npos);
}

TEST_F(RescueFilesTest, ATamperedScriptIsWrittenBackEvenWhenMadeReadOnly) {
  ASSERT_TRUE(write());
  const std::string script(rescueScript());
  struct Case {
    const char* name;
    std::string content;
    std::uint32_t attrs;
  };
  const Case cases[] = {
      {"one byte changed", "X" + script.substr(1), 0},
      {"cut short", script.substr(0, script.size() - 1), 0},
      {"a byte appended", script + "\n", 0},
      {"emptied", "", 0},
      {"edited and made read-only, hidden and system", "exit 0\r\n",
       os::AttrReadOnly | os::AttrHidden | os::AttrSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pc.WriteFile(paths.RescueScript, c.content);
    ASSERT_TRUE(pc.System().FS.SetAttributes(paths.RescueScript, c.attrs));
    EXPECT_FALSE(rescueFilesOK(pc.System().FS, paths));
    ASSERT_TRUE(write());
    EXPECT_EQ(read(paths.RescueScript), script);
    EXPECT_TRUE(rescueFilesOK(pc.System().FS, paths));
  }
}

TEST_F(RescueFilesTest, WriteErrorsAreReturned) {
  pc.FailWrites(paths.RescueScript, 1, base::Error(os::ErrAccessDenied));
  auto st1 = write();
  ASSERT_FALSE(st1);
  EXPECT_TRUE(base::Is(st1.error(), os::ErrAccessDenied));
  EXPECT_TRUE(st1.error().Text().starts_with("write rescue script: ")) << st1.error().Text();
  EXPECT_FALSE(fs::exists(paths.RescueJSON));

  pc.FailWrites(paths.RescueJSON + ".tmp", 1, base::Error(os::ErrInUse));
  auto st2 = write();
  ASSERT_FALSE(st2);
  EXPECT_TRUE(base::Is(st2.error(), os::ErrInUse));
  EXPECT_FALSE(fs::exists(paths.RescueJSON));

  // A read-only data file cannot be replaced: the move's refusal is returned, the old file kept.
  ASSERT_TRUE(write());
  ASSERT_TRUE(pc.System().FS.SetAttributes(paths.RescueJSON, os::AttrReadOnly));
  const std::string before = read(paths.RescueJSON);
  st.LearnedDNS["{C3}"].clear();
  auto st3 = write();
  ASSERT_FALSE(st3);
  EXPECT_TRUE(base::Is(st3.error(), os::ErrAccessDenied));
  EXPECT_EQ(read(paths.RescueJSON), before);
  EXPECT_FALSE(fs::exists(paths.RescueJSON + ".tmp"));
}

TEST_F(RescueFilesTest, FilesOKNeedsTheExactScriptAndAnyDataFile) {
  ASSERT_TRUE(write());
  EXPECT_TRUE(rescueFilesOK(pc.System().FS, paths));
  pc.WriteFile(paths.RescueJSON, "not json at all");
  EXPECT_TRUE(rescueFilesOK(pc.System().FS, paths));  // the next pass refreshes the content anyway
  fs::remove(paths.RescueJSON);
  EXPECT_FALSE(rescueFilesOK(pc.System().FS, paths));
  ASSERT_TRUE(write());
  fs::remove(paths.RescueScript);
  EXPECT_FALSE(rescueFilesOK(pc.System().FS, paths));
  // A folder where the script should be does not count as the script.
  fs::create_directories(paths.RescueScript);
  EXPECT_FALSE(rescueFilesOK(pc.System().FS, paths));
}

TEST(RescueNotes, ActedNoteThenMissesNoteInTheDataFolder) {
  Paths p;
  p.DataDir = "/data/Hushgate";
  const auto notes = rescueNotes(p);
  EXPECT_EQ(notes[0], "/data/Hushgate/rescue-acted.json");
  EXPECT_EQ(notes[1], "/data/Hushgate/rescue-misses.txt");
}

TEST(TakeRescueNote, TrueOnceWhenTheScriptHadActedAndBothNotesGo) {
  fakewin::PC pc;
  const Paths paths = DefaultPaths(pc.System().Proc);
  const auto [acted, misses] = rescueNotes(paths);
  struct Case {
    const char* name;
    std::optional<std::string> acted, misses;
    bool want;
  };
  // The notes are written by the script and anyone who can write the data folder: their
  // content is never read, so size and garbage do not matter.
  const Case cases[] = {
      {"no notes", std::nullopt, std::nullopt, false},
      {"acted note", R"({"mode":"permanent","at":"x","verified":true,"fellBack":false})",
       std::nullopt, true},
      {"misses note only", std::nullopt, "3\r\n", false},
      {"both", "{}", "4", true},
      {"empty acted note", "", std::nullopt, true},
      {"large garbage", std::string(8 << 20, '\xff'), std::string(1 << 20, '\0'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.acted) {
      pc.WriteFile(acted, *c.acted);
    }
    if (c.misses) {
      pc.WriteFile(misses, *c.misses);
    }
    EXPECT_EQ(TakeRescueNote(pc.System().FS, paths), c.want);
    EXPECT_FALSE(fs::exists(acted));
    EXPECT_FALSE(fs::exists(misses));
    EXPECT_FALSE(TakeRescueNote(pc.System().FS, paths));  // taken once
  }
}

// The script cannot run here; these tests hold it to what can be checked without PowerShell.

std::string sourceScript() {
  std::ifstream in(HUSHGATE_RESCUE_SCRIPT_SOURCE, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(RescueScript, EmbeddedByteForByteAsASCII) {
  const std::string source = sourceScript();
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(rescueScript(), source);
  // Windows PowerShell reads a file without byte-order mark in the ANSI code page.
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    ASSERT_TRUE(c < 0x80 && (c >= 0x20 || c == '\n' || c == '\r' || c == '\t'))
        << "byte " << int(c) << " at " << i;
  }
}

TEST(RescueScript, OpensWithCommentsThenTheNowSwitch) {
  const std::string_view script = rescueScript();
  const auto param = script.find("param([switch]$Now)");
  ASSERT_NE(param, std::string_view::npos);
  const std::string_view head = script.substr(0, param);
  for (std::size_t at = 0; at < head.size(); at = head.find('\n', at) + 1) {
    EXPECT_EQ(head[at], '#') << "line before param at " << at;
  }
  EXPECT_TRUE(contains(head, "rescue")) << head;
  EXPECT_TRUE(contains(head, "Do not edit this file: the Hushgate service restores it"));
  EXPECT_TRUE(contains(head, "-Now to force the check at once"));
}

TEST(RescueScript, HoldsEveryFixedValue) {
  const std::string_view script = rescueScript();
  const std::string dnsRules = fmt::format("$DnsRules = @('{}', '{}')", dnsRuleUDP, dnsRuleTCP);
  const std::string lines[] = {
      fmt::format("$TaskName = '{}'", rescueTaskName),
      "$ServiceName = 'HushgateSvc'",
      "$DataDir = Join-Path $ProgramDataDir 'Hushgate'",
      "$ExePath = Join-Path (Join-Path $ProgramFilesDir 'Hushgate') 'HushgateService.exe'",
      "$ProgramDataDir = if ($env:ProgramData) { $env:ProgramData } else { 'C:\\ProgramData' }",
      "$ProgramFilesDir = if ($env:ProgramFiles) { $env:ProgramFiles } else { 'C:\\Program "
      "Files' }",
      "$DataFile = Join-Path $DataDir 'rescue.json'",
      fmt::format("$ActedFile = Join-Path $DataDir '{}'", rescueActedNote),
      fmt::format("$MissesFile = Join-Path $DataDir '{}'", rescueMissesNote),
      "$LogFile = Join-Path $DataDir 'rescue.log'",
      "$StatusUrl = 'http://127.0.0.1:47653/api/status'",
      "$FamilyV4 = @('1.1.1.3', '1.0.0.3')",
      "$FamilyV6 = @('2606:4700:4700::1113', '2606:4700:4700::1003')",
      "$AllRules = @('HushgateDNS-UDP', 'HushgateDNS-TCP', 'HushgateDoT-TCP', "
      "'HushgateDoT-UDP', 'HushgateDoH-TCP', 'HushgateDoH-UDP')",
      dnsRules,
      "$MissesNeeded = 5",
      "$NetworkTargets = @('1.1.1.3:443', '8.8.8.8:53', '9.9.9.9:53')",
      "$MaxLogBytes = 200000",
      // building blocks' limits
      "$client.ConnectAsync($ip, [int]$port).Wait(3000)",
      "$request.Method = 'HEAD'",
      "$request.Timeout = 8000",
      "$request.AllowAutoRedirect = $false",
      "$dates[0]",
      "return ($agree -ge 2)",
      "Invoke-WebRequest -Uri $StatusUrl -UseBasicParsing -TimeoutSec 3",
      "return ($response.StatusCode -eq 200)",
      "-Type A -DnsOnly -NoHostsFile",
      "advfirewall firewall delete rule \"name=$rule\" | Out-Null",
      "& (Join-Path $SystemDir 'ipconfig.exe') /flushdns",
      "Unregister-ScheduledTask -TaskName $TaskName -Confirm:$false",
      "Set-Content -LiteralPath $MissesFile -Value $misses -Encoding ASCII",
      "-Encoding ASCII -ErrorAction Stop",
      "mode = $Mode; at = (Get-Date).ToString('o'); verified = $Verified; fellBack = $FellBack",
      "ConvertTo-Json -InputObject $note -Compress",
      "'{0}  {1}' -f (Get-Date -Format 'yyyy-MM-dd HH:mm:ss'), $Message",
      "$log.Length -gt $MaxLogBytes",
  };
  for (const std::string& line : lines) {
    EXPECT_TRUE(contains(script, line)) << line;
  }
}

TEST(RescueScript, LogsEveryMessageExactly) {
  const std::string_view script = rescueScript();
  const std::string_view messages[] = {
      R"m(Write-Log "cannot read rescue.json: $($_.Exception.Message)")m",
      R"m(Write-Log "lock is over: original DNS settings restored, rescue task removed")m",
      R"m(Write-Log "could not remove the task: $($_.Exception.Message)")m",
      R"m(Write-Log "rescue verified: names resolve")m",
      R"m(Write-Log "names still do not resolve but the network is up: back to the original DNS settings")m",
      R"m(Write-Log ("program missing (exe missing: {0}, service missing: {1})" -f $exeMissing, $serviceMissing))m",
      R"m(Write-Log "service does not answer ($misses checks in a row): pausing the DNS rules")m",
      R"m(Write-Log ('adapter "{0}" fixed ({1})' -f $adapter.Name, 'original settings'))m",
      R"m(Write-Log ('adapter "{0}" fixed ({1})' -f $adapter.Name, 'family / VPN DNS'))m",
      R"m(Write-Log "names do not resolve after the fix: restoring the original settings")m",
      R"m(Write-Log "still not resolving: the changed adapters are set to automatic")m",
      R"m(Write-Log "no network at the moment: will check again on the next run")m",
      R"m(Write-Log ("rescue done (mode {0}, names resolve: {1})" -f $mode, $resolves))m",
      R"m(Write-Log "set dns failed on adapter $idx : $($_.Exception.Message)")m",
      R"m(Write-Log "reset failed on adapter $idx : $($_.Exception.Message)")m",
  };
  for (std::string_view m : messages) {
    EXPECT_TRUE(contains(script, m)) << m;
  }
}

TEST(RescueScript, IsBuiltFromTheBuildingBlocksAndUsesEach) {
  const std::string_view script = rescueScript();
  const std::string_view blocks[] = {
      "Write-Log",           "Read-JsonFile",         "Test-NamesResolve",    "Test-NetworkUp",
      "Get-InternetTime",    "Test-LockOver",         "Get-AdapterList",      "Test-PointsAtFilter",
      "Test-UsesFamily",     "Find-AdapterEntry",     "Set-DnsServers",       "Reset-DnsServers",
      "Set-OriginalDns",     "Set-FamilyOrVpnDns",    "Remove-FirewallRules", "Clear-DnsCache",
      "Remove-Notes",        "Unregister-RescueTask", "Write-ActedNote",      "Read-Misses",
      "Test-ServiceAnswers", "Invoke-Rescue",
  };
  for (std::string_view b : blocks) {
    SCOPED_TRACE(b);
    const std::string def = fmt::format("function {}", b);
    EXPECT_EQ(count(script, def), 1U);
    EXPECT_GT(count(script, b), 1U) << "defined but never called";
  }
}

TEST(RescueScript, NeverStopsAndEndsWithExitCodeZero) {
  const std::string_view script = rescueScript();
  EXPECT_TRUE(contains(script, "$ErrorActionPreference = 'Continue'"));
  EXPECT_FALSE(contains(script, "$ErrorActionPreference = 'Stop'"));
  EXPECT_EQ(count(script, "exit"), 1U);
  EXPECT_TRUE(script.ends_with("exit 0\n")) << script.substr(script.size() - 20);
  // Adapters are addressed by interface index: the cmdlets read an alias as a wildcard pattern.
  EXPECT_GT(count(script, "Set-DnsClientServerAddress -InterfaceIndex $idx"), 0U);
  EXPECT_EQ(count(script, "Set-DnsClientServerAddress"),
            count(script, "Set-DnsClientServerAddress -InterfaceIndex $idx"));
  EXPECT_FALSE(contains(script, "-InterfaceAlias"));
  // System tools by their full path.
  EXPECT_EQ(count(script, "netsh.exe"), count(script, "(Join-Path $SystemDir 'netsh.exe')"));
  EXPECT_EQ(count(script, "ipconfig.exe"), count(script, "(Join-Path $SystemDir 'ipconfig.exe')"));
}

// The quoted items of the script's line "$<name> = @('a', 'b', ...)".
std::vector<std::string> scriptList(std::string_view script, std::string_view name) {
  const std::string head = fmt::format("\n${} = @(", name);
  const auto at = script.find(head);
  EXPECT_NE(at, std::string_view::npos) << head;
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view line =
      script.substr(at + head.size(), script.find(')', at) - at - head.size());
  std::vector<std::string> out;
  for (std::size_t q = line.find('\''); q != std::string_view::npos;) {
    const auto end = line.find('\'', q + 1);
    out.emplace_back(line.substr(q + 1, end - q - 1));
    q = line.find('\'', end + 1);
  }
  return out;
}

// The network test decides whether the rescue falls back to the original DNS. It runs after
// the script deleted its rules (only the two DNS rules in transient mode), so each of its
// targets must be reachable under the rules that remain, as the product writes them; else the
// test fails whatever the network does and the fall-back can never happen.
TEST(RescueScript, NetworkTestGoesByARouteTheRemainingRulesLeaveOpen) {
  const std::string_view script = rescueScript();
  // The test connects over TCP to each "address:port" of $NetworkTargets, and each mode
  // deletes its rules before the test's first use after them.
  EXPECT_TRUE(contains(script, "foreach ($target in $NetworkTargets)"));
  EXPECT_TRUE(contains(script, "$ip, $port = $target.Split(':')"));
  EXPECT_TRUE(contains(script, "New-Object System.Net.Sockets.TcpClient"));
  const auto removed = script.find(
      "if ($permanent) { Remove-FirewallRules $AllRules } else { Remove-FirewallRules $DnsRules }");
  ASSERT_NE(removed, std::string_view::npos);
  EXPECT_NE(script.find("if (Test-NetworkUp)", removed), std::string_view::npos);

  const std::vector<std::string> targets = scriptList(script, "NetworkTargets");
  ASSERT_FALSE(targets.empty());
  struct Case {
    const char* mode;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {"transient", scriptList(script, "DnsRules")},
      {"permanent", scriptList(script, "AllRules")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fakewin::PC pc;
    pc.SetElevated(true);
    ASSERT_TRUE(applyFirewall(pc.System(), {}));
    ASSERT_EQ(fakewin::FirewallStore(pc.M()).size(), fwRuleNames.size());
    for (const std::string& rule : c.deleted) {
      // As the script deletes them.
      EXPECT_TRUE(netsh(pc.System().Run, std::vector<std::string>{"delete", "rule", "name=" + rule},
                        ToolLimit))
          << rule;
    }
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      const auto colon = target.rfind(':');
      ASSERT_NE(colon, std::string::npos);
      const int port = std::stoi(target.substr(colon + 1));
      EXPECT_EQ(fakewin::OutboundBlockedBy(pc.M(), fakewin::Proto::TCP, target.substr(0, colon),
                                           static_cast<std::uint16_t>(port)),
                std::nullopt);
    }
    if (std::string_view(c.mode) == "transient") {
      // What the test asked before: port 443 of the other public resolvers, which the
      // DNS-over-HTTPS rule kept in this mode blocks.
      for (const char* ip : {"1.1.1.1", "8.8.8.8", "9.9.9.9"}) {
        EXPECT_EQ(fakewin::OutboundBlockedBy(pc.M(), fakewin::Proto::TCP, ip, 443),
                  std::optional<std::string>("HushgateDoH-TCP"))
            << ip;
      }
    }
  }
  // The first target stays open under all six rules, so a service that puts the DNS rules back
  // while the script runs does not close every route.
  fakewin::PC pc;
  pc.SetElevated(true);
  ASSERT_TRUE(applyFirewall(pc.System(), {}));
  const std::string& first = targets.front();
  const auto colon = first.rfind(':');
  EXPECT_EQ(
      fakewin::OutboundBlockedBy(pc.M(), fakewin::Proto::TCP, first.substr(0, colon),
                                 static_cast<std::uint16_t>(std::stoi(first.substr(colon + 1)))),
      std::nullopt);
}

// Brackets balance outside comments and quoted strings: a cheap guard against a syntax error
// no test here could otherwise see.
TEST(RescueScript, BracketsBalance) {
  const std::string_view script = rescueScript();
  std::string open;
  std::size_t line = 1;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '\n') {
      ++line;
    } else if (c == '#') {
      i = script.find('\n', i) - 1;
    } else if (c == '\'') {
      // '' inside a single-quoted string is one quote.
      do {
        i = script.find('\'', i + 1);
        ASSERT_NE(i, std::string_view::npos) << "open ' from line " << line;
      } while (i + 1 < script.size() && script[i + 1] == '\'' && ++i);
    } else if (c == '"') {
      for (++i; i < script.size() && script[i] != '"'; ++i) {
        ASSERT_NE(script[i], '\n') << "open \" on line " << line;
        if (script[i] == '`') {
          ++i;
        }
      }
    } else if (c == '(' || c == '{' || c == '[') {
      open.push_back(c);
    } else if (c == ')' || c == '}' || c == ']') {
      ASSERT_FALSE(open.empty()) << "unopened " << c << " on line " << line;
      const char want = c == ')' ? '(' : c == '}' ? '{' : '[';
      ASSERT_EQ(open.back(), want) << "mismatched " << c << " on line " << line;
      open.pop_back();
    }
  }
  EXPECT_TRUE(open.empty()) << open;
}

}  // namespace
}  // namespace hushgate::winsys
