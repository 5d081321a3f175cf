#include "state/settings.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace hushgate::state {
namespace {

base::Time at(std::string_view text) {
  return base::ParseRFC3339(text).value();
}

// A record with every member set, so nothing is left out.
Settings full() {
  Settings s;
  s.Installed = true;
  s.InstalledAt = at("2026-01-01T10:00:00.123+01:00");
  s.LeaseEndsAt = at("2026-02-01T00:00:00Z");
  s.Dev = true;
  lock::State l;
  l.TermEndsAt = at("2026-01-08T10:00:00.123+01:00");
  l.TermMinutes = 10080;
  l.PartnerHash = "argon2id$c2FsdHNhbHRzYWx0c2FsdA$z7f72tMPGMzV9HdUDZZeWOQYatSn6dYGj7AJhTN0wh4";
  l.DelayHours = 1;
  l.DelayMinutes = 30;
  l.WindowMinutes = 60;
  s.Lock = l;
  s.OriginalDNS = {
      {"{A1}", {.V4DHCP = true, .V4 = {}, .V6DHCP = false, .V6 = {"fe80::1"}}},
      {"{B2}", {.V4DHCP = false, .V4 = {"192.0.2.1", "192.0.2.2"}, .V6DHCP = true, .V6 = {}}}};
  s.LearnedDNS = {{"{A1}", {"192.0.2.53"}}};
  s.FirewallExtras = {"198.51.100.1"};
  s.FirewallHash = "fh";
  s.KnownDNS = {"10.0.0.1"};
  s.KnownDNSReady = true;
  s.UserBlocks = {{"example.test", at("2026-01-02T00:00:00Z")}};
  s.TrustedAt = at("2026-01-03T00:00:00.5Z");
  s.ClockChanges = 2;
  s.LastClockChange = at("2026-01-03T01:00:00Z");
  s.ExeHash = "ab";
  s.ReleaseSeq = 9'000'000'000;
  s.Update = PendingUpdate{"1.2.3", 12, "old", "new", at("2026-01-04T00:00:00Z"), {"a.exe"}};
  s.ListSeq = 4;
  s.ListDate = "2026-01-04";
  s.UpdateSkipped = {"1.2.2"};
  s.LastUpdateVersion = "1.2.1";
  s.LastUpdateAt = at("2026-01-05T00:00:00Z");
  s.TamperCount = 3;
  s.LastTamperAt = at("2026-01-06T00:00:00Z");
  s.LastTamperWhat = "lock file";
  s.Tampers = {{"lock file", 2}, {"adapter DNS", 1}};
  s.LockSig = std::string(64, 'a');
  s.TaskVersion = 5;
  s.RescueTaskVersion = 6;
  s.InstallPendingSince = at("2026-01-07T00:00:00Z");
  s.BlockedDay = "2026-01-07";
  s.BlockedToday = 17;
  s.BypassCount = 1;
  s.LastBypassAt = at("2026-01-08T00:00:00Z");
  s.UninstallTries = 2;
  s.LastUninstallAt = at("2026-01-09T00:00:00Z");
  s.PausedSince = at("2026-01-10T00:00:00-07:00");
  s.PauseCount = 8;
  s.WrongPasswords = 9;
  s.WrongPasswordRun = 3;
  s.LastWrongPasswordAt = base::Time::Unix(1'767'312'000);
  s.PasswordRetryAt = base::Time::Unix(1'767'312'004);
  s.InstallID = "0123456789abcdef0123456789abcdef";
  s.SaveSeq = 41;
  return s;
}

TEST(SettingsEncode, EmptyRecordWritesOnlyTheAlwaysWrittenMembers) {
  EXPECT_EQ(Encode(Settings{}), R"({
  "installed": false,
  "installedAt": "0001-01-01T00:00:00Z",
  "leaseEndsAt": "0001-01-01T00:00:00Z",
  "dev": false,
  "trustedAt": "0001-01-01T00:00:00Z",
  "lastClockChange": "0001-01-01T00:00:00Z",
  "lastUpdateAt": "0001-01-01T00:00:00Z",
  "lastTamperAt": "0001-01-01T00:00:00Z",
  "installPendingSince": "0001-01-01T00:00:00Z",
  "lastBypassAt": "0001-01-01T00:00:00Z",
  "lastUninstallAt": "0001-01-01T00:00:00Z",
  "pausedSince": "0001-01-01T00:00:00Z"
})");
}

TEST(SettingsEncode, FullRecordKeepsMemberOrderAndNestedForms) {
  const std::string text = Encode(full());
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  const std::vector<std::string> want = {"installed",
                                         "installedAt",
                                         "leaseEndsAt",
                                         "dev",
                                         "lock",
                                         "originalDns",
                                         "learnedDns",
                                         "firewallExtras",
                                         "firewallHash",
                                         "knownDns",
                                         "knownDnsReady",
                                         "userBlocks",
                                         "trustedAt",
                                         "clockChanges",
                                         "lastClockChange",
                                         "exeHash",
                                         "releaseSeq",
                                         "update",
                                         "listSeq",
                                         "listDate",
                                         "updateSkipped",
                                         "lastUpdateVersion",
                                         "lastUpdateAt",
                                         "tamperCount",
                                         "lastTamperAt",
                                         "lastTamperWhat",
                                         "tampers",
                                         "lockSig",
                                         "taskVersion",
                                         "rescueTaskVersion",
                                         "installPendingSince",
                                         "blockedDay",
                                         "blockedToday",
                                         "bypassCount",
                                         "lastBypassAt",
                                         "uninstallTries",
                                         "lastUninstallAt",
                                         "pausedSince",
                                         "pauseCount",
                                         "wrongPasswords",
                                         "wrongPasswordRun",
                                         "lastWrongPasswordAt",
                                         "passwordRetryAt",
                                         "installId",
                                         "saveSeq"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["originalDns"].dump(),
            R"({"{A1}":{"v4dhcp":true,"v6dhcp":false,"v6":["fe80::1"]},)"
            R"("{B2}":{"v4dhcp":false,"v4":["192.0.2.1","192.0.2.2"],"v6dhcp":true}})");
  EXPECT_EQ(j["update"].dump(), R"({"version":"1.2.3","seq":12,"oldHash":"old","newHash":"new",)"
                                R"("started":"2026-01-04T00:00:00Z","files":["a.exe"]})");
  EXPECT_EQ(j["userBlocks"].dump(), R"([{"domain":"example.test","at":"2026-01-02T00:00:00Z"}])");
  EXPECT_NE(text.find("\n    \"termEndsAt\": \"2026-01-08T10:00:00.123+01:00\",\n"),
            std::string::npos);
}

TEST(SettingsDecode, ReadingAndWritingAgainGivesTheSameBytes) {
  const std::string text = Encode(full());
  auto s = Decode(text);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, full());
  EXPECT_EQ(Encode(*s), text);

  auto bom = Decode("\xEF\xBB\xBF" + text);
  ASSERT_TRUE(bom);
  EXPECT_EQ(Encode(*bom), text);
}

TEST(SettingsDecode, IgnoresUnknownAndNullMembersButRefusesWrongTypes) {
  auto ok = Decode(R"({"installed":true,"future":{"x":1},"lock":null,"update":null,
                       "learnedDns":{"a":null},"tamperCount":2})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->Installed);
  EXPECT_FALSE(ok->Lock);
  EXPECT_EQ(ok->TamperCount, 2);

  struct Case {
    std::string_view name, text;
    const base::Fixed* err;
  };
  const Case cases[] = {
      {"not JSON", "{", &base::ErrBadJSON},
      {"not an object", "[]", &base::ErrBadJSON},
      {"bool as string", R"({"installed":"yes"})", &base::ErrBadJSON},
      {"count as float", R"({"tamperCount":1.5})", &base::ErrBadJSON},
      {"sequence beyond 64 bits", R"({"releaseSeq":18446744073709551615})", &base::ErrBadJSON},
      {"bad time", R"({"installedAt":"2026-01-01"})", &base::ErrBadTime},
      {"time after year 9999", R"({"installedAt":"9999-12-31T23:00:00-01:00"})", &base::ErrBadTime},
      {"term too long to be a duration", R"({"lock":{"termMinutes":307445736}})",
       &base::ErrBadJSON},
      {"bad time in the lock", R"({"lock":{"termEndsAt":5}})", &base::ErrBadJSON},
      {"user block not an object", R"({"userBlocks":["a"]})", &base::ErrBadJSON},
      {"adapter list of numbers", R"({"originalDns":{"a":{"v4":[1]}}})", &base::ErrBadJSON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Decode(c.text);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), *c.err)) << s.error().Text();
  }
}

TEST(SettingsCritical, FirstFormCoversOnlyTheLockAndProgramMembers) {
  Settings s;
  s.Installed = true;
  s.InstalledAt = at("2026-01-01T00:00:00Z");
  s.ExeHash = "ab";
  s.ReleaseSeq = 7;
  const std::string want =
      R"({"installed":true,"installedAt":"2026-01-01T00:00:00Z","lock":null,"exeHash":"ab","releaseSeq":7})";
  EXPECT_EQ(critical(s), want);
  // HMAC-SHA256 reference value: python3 hmac.new(b"0123456789abcdef", want, sha256).
  EXPECT_EQ(signV1("0123456789abcdef", s),
            "ffbeaa679e321e72a34d775a7ae6e8f8f278788393e80a97d9fd5704a07c02dc");
  EXPECT_NE(sign("0123456789abcdef", s), signV1("0123456789abcdef", s));

  Settings other = s;
  other.TamperCount = 5;
  other.UserBlocks.push_back({"x.test", {}});
  EXPECT_TRUE(sameCritical(s, other));
  other.ReleaseSeq = 0;
  EXPECT_EQ(
      critical(other),
      R"({"installed":true,"installedAt":"2026-01-01T00:00:00Z","lock":null,"exeHash":"ab"})");
  EXPECT_FALSE(sameCritical(s, other));
  // The same instant at another offset is another text, so another critical part.
  Settings shifted = s;
  shifted.InstalledAt = s.InstalledAt.In(3600);
  EXPECT_FALSE(sameCritical(s, shifted));
}

TEST(SettingsSigned, CoversEveryMemberButTheOftenRewrittenOnes) {
  const Settings base = full();
  const std::string part = signedPart(base);
  EXPECT_TRUE(part.starts_with(R"({"v":2,"installed":true,)")) << part;
  EXPECT_EQ(part.find("lockSig"), std::string::npos);

  struct Case {
    std::string_view name;
    std::function<void(Settings&)> edit;
    bool covered;
  };
  const Case cases[] = {
      {"lease end", [](Settings& s) { s.LeaseEndsAt = {}; }, true},
      {"dev", [](Settings& s) { s.Dev = false; }, true},
      {"tamper count", [](Settings& s) { s.TamperCount = 0; }, true},
      {"last tamper", [](Settings& s) { s.LastTamperWhat.clear(); }, true},
      {"tampers by kind", [](Settings& s) { s.Tampers.clear(); }, true},
      {"uninstall tries", [](Settings& s) { s.UninstallTries = 0; }, true},
      {"bypass count", [](Settings& s) { s.BypassCount = 0; }, true},
      {"install pending", [](Settings& s) { s.InstallPendingSince = {}; }, true},
      {"paused", [](Settings& s) { s.PausedSince = {}; }, true},
      {"wrong passwords in a row", [](Settings& s) { s.WrongPasswordRun = 0; }, true},
      {"password pause", [](Settings& s) { s.PasswordRetryAt = {}; }, true},
      {"user blocks", [](Settings& s) { s.UserBlocks.clear(); }, true},
      {"list sequence", [](Settings& s) { s.ListSeq = 1; }, true},
      {"install identity", [](Settings& s) { s.InstallID = "other"; }, true},
      {"save count", [](Settings& s) { s.SaveSeq = 40; }, true},
      {"lock", [](Settings& s) { s.Lock->TermMinutes = 1; }, true},
      {"signature itself", [](Settings& s) { s.LockSig = "b"; }, false},
      {"trusted time", [](Settings& s) { s.TrustedAt = {}; }, false},
      {"day count", [](Settings& s) { s.BlockedToday = 0; }, false},
      {"firewall fingerprint", [](Settings& s) { s.FirewallHash = "x"; }, false},
      {"learned resolvers", [](Settings& s) { s.LearnedDNS.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings edited = base;
    c.edit(edited);
    EXPECT_EQ(sign("key", edited) != sign("key", base), c.covered);
  }
}

TEST(SettingsSigned, InstallIdentitiesAreFreshHex) {
  auto a = NewInstallID();
  auto b = NewInstallID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace hushgate::state
