#include "winsys/internal/entries.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/version.h"
#include "fakewin/entries.h"
#include "fakewin/pc.h"
#include "os/errors.h"
#include "state/settings.h"
#include "winsys/internal/tasks.h"
#include "winsys/run.h"
#include "winsys/store.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

// A PC with the program installed where DefaultPaths puts it (a folder with a blank).
struct Installed {
  fakewin::PC pc;
  Paths p = DefaultPaths(pc.System().Proc);

  explicit Installed(bool withUI = true) {
    pc.SetElevated(true);
    pc.WriteFile(p.Exe, "MZ");
    if (withUI) {
      pc.WriteFile(p.UIExe, "MZ");
    }
    fs::create_directories(p.DataDir);
  }
  os::System& sys() { return pc.System(); }
};

TEST(ServicePath, QuotesPathsWithBlanksAsTheCommandLineDoes) {
  struct Case {
    std::string_view exe, want;
  };
  constexpr Case cases[] = {
      {"C:\\Program Files\\Hushgate\\HushgateService.exe",
       "\"C:\\Program Files\\Hushgate\\HushgateService.exe\" service"},
      {"C:\\Hushgate\\HushgateService.exe", "C:\\Hushgate\\HushgateService.exe service"},
      {"C:\\a b\\\\", "\"C:\\a b\\\\\\\\\" service"},  // backslashes before the closing quote
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(servicePath(c.exe), c.want);
  }
}

TEST(ServiceConfigOK, WantsAutomaticStartOurCommandLineAndThreeActions) {
  const std::string exe = "C:\\Program Files\\Hushgate\\HushgateService.exe";
  const std::string good = servicePath(exe);
  struct Case {
    std::string name;
    os::StartType start;
    std::string cmd;
    bool ok;
  };
  const Case cases[] = {
      {"as defined", os::StartType::Auto, good, true},
      {"letter case differs", os::StartType::Auto, base::ToLowerASCII(good), true},
      {"surrounding blanks", os::StartType::Auto, "  " + good + " ", true},
      {"manual start", os::StartType::Demand, good, false},
      {"disabled", os::StartType::Disabled, good, false},
      {"another program", os::StartType::Auto, "\"C:\\evil.exe\" service", false},
      {"unquoted", os::StartType::Auto, exe + " service", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serviceConfigOK(c.start, c.cmd, exe), c.ok);
  }
}

TEST(RecoveryOK, OnlyTheDefinedActionsWithTheNonCrashFlag) {
  const os::RecoveryAction restart{os::RecoveryKind::Restart, std::chrono::seconds(5)};
  const os::Recovery defined{{restart, restart, restart}, std::chrono::hours(24)};
  struct Case {
    std::string name;
    std::function<void(os::Recovery&)> edit;
    bool nonCrash;
    bool ok;
  };
  const Case cases[] = {
      {"as defined", [](os::Recovery&) {}, true, true},
      {"non-crash flag off", [](os::Recovery&) {}, false, false},
      {"two actions", [](os::Recovery& r) { r.Actions.pop_back(); }, true, false},
      {"a fourth action", [&](os::Recovery& r) { r.Actions.push_back(restart); }, true, false},
      {"kind none", [](os::Recovery& r) { r.Actions[1].Kind = os::RecoveryKind::None; }, true,
       false},
      {"24 h delay", [](os::Recovery& r) { r.Actions[0].Delay = std::chrono::hours(24); }, true,
       false},
      {"never reset", [](os::Recovery& r) { r.ResetPeriod = {}; }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::Recovery r = defined;
    c.edit(r);
    EXPECT_EQ(recoveryOK(r, c.nonCrash), c.ok);
  }
}

TEST(SameAccessList, ComparesTheGrantsNotTheirSpelling) {
  const std::string hardened(serviceSDDL);
  struct Case {
    std::string name;
    std::string sddl;
    bool same;
  };
  const Case cases[] = {
      {"itself", hardened, true},
      {"as Windows gives it back, flags and all",
       "D:AI(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLOCRRC;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
       "(A;;CCLCSWLOCRRC;;;SU)",
       true},
      {"rights in hex",
       "D:(A;;0xf01ff;;;SY)(A;;0x2018d;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
       "(A;;CCLCSWLOCRRC;;;SU)",
       true},
      {"with an owner before and a SACL after",
       "O:SYD:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLOCRRC;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
       "(A;;CCLCSWLOCRRC;;;SU)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)",
       true},
      {"the default of a new service", std::string(fakewin::DefaultServiceSDDL), false},
      {"administrators may stop it",
       "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWRPWPLOCRRC;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
       "(A;;CCLCSWLOCRRC;;;SU)",
       false},
      {"an added grant to everyone", hardened + "(A;;RPWP;;;WD)", false},
      {"an ACE missing",
       "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLOCRRC;;;BA)(A;;CCLCSWLOCRRC;;;IU)", false},
      {"unreadable", "D:(A;;XX;;;SY)", false},
      {"no access list", "O:SY", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameAccessList(c.sddl, hardened), c.same);
  }
}

TEST(CreateService, CreatesTheDefinedServiceAndStartsIt) {
  Installed in;
  ASSERT_TRUE(createService(in.sys(), in.p.Exe));
  auto s = in.pc.Service("HushgateSvc");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Config, (os::ServiceConfig{os::StartType::Auto, 0, "\"" + in.p.Exe + "\" service",
                                          "Hushgate Filter Service", ""}));
  EXPECT_EQ(s->Description, "Local DNS filter that blocks adult websites.");
  const os::RecoveryAction restart{os::RecoveryKind::Restart, std::chrono::seconds(5)};
  EXPECT_EQ(s->Recovery, (os::Recovery{{restart, restart, restart}, std::chrono::hours(24)}));
  EXPECT_TRUE(s->RecoveryOnNonCrash);
  EXPECT_EQ(s->State, os::ServiceState::Running);
  EXPECT_TRUE(serviceRegistered(in.sys()));
  EXPECT_TRUE(serviceConfigOK(s->Config.Start, s->Config.CommandLine, in.p.Exe));
  EXPECT_TRUE(recoveryOK(s->Recovery, s->RecoveryOnNonCrash));

  // A second creation finds it there.
  base::Status again = createService(in.sys(), in.p.Exe);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), os::ErrServiceExists));
}

TEST(CreateService, ReturnsTheServiceManagersErrors) {
  {
    Installed in;
    in.pc.SetElevated(false);
    base::Status st = createService(in.sys(), in.p.Exe);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), os::ErrAccessDenied));
    EXPECT_FALSE(in.pc.Service("HushgateSvc"));
  }
  {
    Installed in;
    fs::remove(in.p.Exe);
    base::Status st = createService(in.sys(), in.p.Exe);  // created, but it cannot start
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), os::ErrNotFound));
    ASSERT_TRUE(in.pc.Service("HushgateSvc"));
    EXPECT_EQ(in.pc.Service("HushgateSvc")->Recovery.Actions.size(), 3u);
  }
}

TEST(HardenService, LeavesAdministratorsOnlyTheRightToLook) {
  Installed in;
  ASSERT_TRUE(createService(in.sys(), in.p.Exe));
  ASSERT_TRUE(hardenService(in.sys()));
  EXPECT_EQ(in.pc.Service("HushgateSvc")->SDDL, serviceSDDL);
  EXPECT_EQ(in.pc.CommandsOf("sc").size(), 1u);

  // An administrator can no longer stop it, nor change its permissions back.
  stopService(in.sys(), base::Duration::zero());
  EXPECT_EQ(in.pc.Service("HushgateSvc")->State, os::ServiceState::Running);
  const std::string reset[] = {"sdset", "HushgateSvc", std::string(fakewin::DefaultServiceSDDL)};
  Ran back = run(in.sys().Run, scExe, reset, ToolLimit);
  ASSERT_FALSE(back);
  EXPECT_TRUE(base::Is(back.Status.error(), ErrExitStatus));
  EXPECT_NE(back.Status.error().Text().find("Access is denied."), std::string::npos);
  EXPECT_TRUE(serviceRegistered(in.sys()));
  // Hardening again finds it hardened and runs no tool (an administrator could not set it).
  EXPECT_TRUE(hardenService(in.sys()));
  EXPECT_EQ(in.pc.CommandsOf("sc").size(), 2u);

  in.pc.RunAsLocalSystem(true);
  stopService(in.sys(), base::Duration::zero());
  EXPECT_EQ(in.pc.Service("HushgateSvc")->State, os::ServiceState::Stopped);
}

TEST(EnsureServiceRunning, StartsAStoppedServiceAndTellsWhetherItIsRegistered) {
  struct Case {
    std::string name;
    std::function<void(Installed&)> setup;
    bool registered;
    const base::Fixed* err;  // null: no error
    os::ServiceState after;
  };
  const auto stop = [](Installed& in) { stopService(in.sys(), base::Duration::zero()); };
  const Case cases[] = {
      {"not registered", [](Installed& in) { in.pc.ForgetService("HushgateSvc"); }, false, nullptr,
       os::ServiceState::Stopped},
      {"running", [](Installed&) {}, true, nullptr, os::ServiceState::Running},
      {"stopped", stop, true, nullptr, os::ServiceState::Running},
      {"stopped, program gone",
       [&](Installed& in) {
         stop(in);
         fs::remove(in.p.Exe);
       },
       true, &os::ErrNotFound, os::ServiceState::Stopped},
      {"hardened, asked by an administrator",
       [&](Installed& in) {
         ASSERT_TRUE(hardenService(in.sys()));
         in.pc.RunAsLocalSystem(true);
         stop(in);
         in.pc.RunAsLocalSystem(false);
       },
       true, &os::ErrAccessDenied, os::ServiceState::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    ASSERT_TRUE(createService(in.sys(), in.p.Exe));
    c.setup(in);
    const std::uint32_t pid =
        in.pc.Service("HushgateSvc") ? in.pc.Service("HushgateSvc")->ProcessId : 0;
    ServiceRun r = EnsureServiceRunning(in.sys());
    EXPECT_EQ(r.Registered, c.registered);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.Status) << r.Status.error().Text();
    } else {
      ASSERT_FALSE(r.Status);
      EXPECT_TRUE(base::Is(r.Status.error(), *c.err)) << r.Status.error().Text();
    }
    if (auto s = in.pc.Service("HushgateSvc")) {
      EXPECT_EQ(s->State, c.after);
      if (c.name == "running") {
        EXPECT_EQ(s->ProcessId, pid);  // left alone
      }
    }
  }
}

TEST(StopService, StopsAndIsQuietWhenThereIsNothingToStop) {
  Installed in;
  stopService(in.sys(), base::Duration::zero());  // no service
  ASSERT_TRUE(createService(in.sys(), in.p.Exe));
  stopService(in.sys(), base::Duration::zero());
  EXPECT_EQ(in.pc.Service("HushgateSvc")->State, os::ServiceState::Stopped);
  stopService(in.sys(), base::Duration::zero());  // already stopped
  EXPECT_EQ(in.pc.Service("HushgateSvc")->State, os::ServiceState::Stopped);
}

TEST(RepairServiceConfig, PutsTamperedSettingsBack) {
  struct Case {
    std::string name;
    std::function<void(fakewin::FakeService&)> tamper;
  };
  const Case cases[] = {
      {"start type manual", [](auto& s) { s.Config.Start = os::StartType::Demand; }},
      {"start disabled", [](auto& s) { s.Config.Start = os::StartType::Disabled; }},
      {"another program", [](auto& s) { s.Config.CommandLine = "\"C:\\other.exe\" service"; }},
      {"recovery removed", [](auto& s) { s.Recovery = {}; }},
      {"one recovery action", [](auto& s) { s.Recovery.Actions.resize(1); }},
      {"recovery of kind none",
       [](auto& s) {
         for (auto& a : s.Recovery.Actions) {
           a.Kind = os::RecoveryKind::None;
         }
       }},
      {"24 h delays",
       [](auto& s) {
         for (auto& a : s.Recovery.Actions) {
           a.Delay = std::chrono::hours(24);
         }
       }},
      {"non-crash flag off", [](auto& s) { s.RecoveryOnNonCrash = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    ASSERT_TRUE(createService(in.sys(), in.p.Exe));
    ASSERT_TRUE(hardenService(in.sys()));
    in.pc.RunAsLocalSystem(true);  // as the service and the watchdog run
    const fakewin::FakeService before = *in.pc.Service("HushgateSvc");
    in.pc.EditService("HushgateSvc", c.tamper);
    fakewin::FakeService s = *in.pc.Service("HushgateSvc");
    EXPECT_FALSE(serviceConfigOK(s.Config.Start, s.Config.CommandLine, in.p.Exe) &&
                 recoveryOK(s.Recovery, s.RecoveryOnNonCrash));

    ServiceRepair r = repairServiceConfig(in.sys(), in.p.Exe);
    EXPECT_TRUE(r.Repaired);
    EXPECT_TRUE(r.Status) << r.Status.error().Text();
    s = *in.pc.Service("HushgateSvc");
    EXPECT_EQ(s.Config, before.Config);
    EXPECT_EQ(s.Recovery, before.Recovery);
    EXPECT_TRUE(s.RecoveryOnNonCrash);
    EXPECT_EQ(in.pc.M().Value(serviceKey, "Start"), fakewin::RegValue(std::uint32_t{2}));

    r = repairServiceConfig(in.sys(), in.p.Exe);  // nothing left to do
    EXPECT_FALSE(r.Repaired);
    EXPECT_TRUE(r.Status);
  }
}

TEST(RepairServiceConfig, ReportsWhatStopsIt) {
  Installed in;
  ServiceRepair r = repairServiceConfig(in.sys(), in.p.Exe);  // no service: nothing to repair
  EXPECT_FALSE(r.Repaired);
  EXPECT_TRUE(r.Status);

  ASSERT_TRUE(createService(in.sys(), in.p.Exe));
  ASSERT_TRUE(hardenService(in.sys()));
  in.pc.EditService("HushgateSvc", [](auto& s) { s.Config.Start = os::StartType::Demand; });
  // An administrator may not change the hardened service: that is a failure, not "fine".
  r = repairServiceConfig(in.sys(), in.p.Exe);
  EXPECT_FALSE(r.Repaired);
  ASSERT_FALSE(r.Status);
  EXPECT_TRUE(base::Is(r.Status.error(), os::ErrAccessDenied));
  (void)repairServiceConfig(in.sys(), in.p.Exe);  // dropping the result changes nothing either
  EXPECT_EQ(in.pc.Service("HushgateSvc")->Config.Start, os::StartType::Demand);

  in.pc.RunAsLocalSystem(true);
  (void)repairServiceConfig(in.sys(), in.p.Exe);
  EXPECT_EQ(in.pc.Service("HushgateSvc")->Config.Start, os::StartType::Auto);
}

TEST(ProtectServiceKey, AppliesTheDescriptorToTheServiceKey) {
  Installed in;
  base::Status st = protectServiceKey(in.sys());
  ASSERT_FALSE(st);  // no service, no key
  EXPECT_TRUE(base::Is(st.error(), os::ErrNotFound));
  ASSERT_TRUE(createService(in.sys(), in.p.Exe));
  ASSERT_TRUE(protectServiceKey(in.sys()));
  EXPECT_EQ(in.pc.M().WithRegistry([](fakewin::RegKey& hklm) {
    return hklm.Subkeys["SYSTEM"]
        .Subkeys["CurrentControlSet"]
        .Subkeys["Services"]
        .Subkeys["HushgateSvc"]
        .SDDL;
  }),
            serviceKeySDDL);
}

TEST(TurnedOnOrUnknown, AnswersYesUnlessProtectionIsSurelyOff) {
  struct Case {
    std::string name;
    std::function<void(Installed&)> setup;
    bool want;
  };
  const auto save = [](Installed& in, bool installed) {
    state::Settings s;
    s.Installed = installed;
    ASSERT_TRUE(NewStore(in.p, in.sys())->Get().Save(s));
  };
  const Case cases[] = {
      {"nothing there", [](Installed&) {}, false},
      {"service running", [](Installed& in) { ASSERT_TRUE(createService(in.sys(), in.p.Exe)); },
       true},
      {"key left, service manager forgot it",
       [](Installed& in) {
         ASSERT_TRUE(createService(in.sys(), in.p.Exe));
         in.pc.ForgetService("HushgateSvc");
       },
       true},
      {"key unreadable",
       [](Installed& in) {
         in.pc.M().FailOn("OpenKey", std::string(serviceKey), base::Error(os::ErrAccessDenied));
       },
       true},
      {"key gone, service manager knows it",
       [](Installed& in) {
         ASSERT_TRUE(createService(in.sys(), in.p.Exe));
         ASSERT_TRUE(in.sys().Reg.DeleteKey(serviceKey));
       },
       true},
      {"settings say installed", [&](Installed& in) { save(in, true); }, true},
      {"settings say not installed", [&](Installed& in) { save(in, false); }, false},
      {"settings unreadable", [](Installed& in) { in.pc.WriteFile(in.p.StatePath, "{not json"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    c.setup(in);
    EXPECT_EQ(turnedOnOrUnknown(in.sys(), in.p), c.want);
  }
}

TEST(WriteARP, WritesTheEntryWithTheRightUninstallCommand) {
  for (bool withUI : {true, false}) {
    SCOPED_TRACE(withUI ? "window program installed" : "no window program");
    Installed in(withUI);
    EXPECT_FALSE(arpOK(in.sys()));
    ASSERT_TRUE(writeARP(in.sys(), in.p));
    EXPECT_TRUE(arpOK(in.sys()));
    const auto value = [&](std::string_view name) { return in.pc.M().Value(arpKey, name); };
    EXPECT_EQ(value("UninstallString"),
              fakewin::RegValue(withUI ? "\"" + in.p.UIExe + "\" -uninstall"
                                       : "\"" + in.p.Exe + "\" uninstall"));
    EXPECT_EQ(value("DisplayName"), fakewin::RegValue(std::string("Hushgate")));
    EXPECT_EQ(value("Publisher"), fakewin::RegValue(std::string("Hushgate")));
    EXPECT_EQ(value("DisplayVersion"), fakewin::RegValue(std::string(base::Version())));
    EXPECT_EQ(value("InstallLocation"), fakewin::RegValue(in.p.InstallDir));
    EXPECT_EQ(value("DisplayIcon"), fakewin::RegValue(in.p.UIExe));
    EXPECT_EQ(value("NoModify"), fakewin::RegValue(std::uint32_t{1}));
    EXPECT_EQ(value("NoRepair"), fakewin::RegValue(std::uint32_t{1}));
  }
}

TEST(WriteARP, ReturnsTheFirstTextFailureAndIgnoresNumberFailures) {
  Installed in;
  const std::string values = "HKLM\\" + std::string(arpKey) + " value ";
  in.pc.M().FailOn("SetDWord", values, base::Error(os::ErrAccessDenied));
  ASSERT_TRUE(writeARP(in.sys(), in.p));
  EXPECT_FALSE(in.pc.M().Value(arpKey, "NoModify"));
  EXPECT_TRUE(in.pc.M().Value(arpKey, "UninstallString"));
  in.pc.M().FailOn("SetString", values + "Publisher", base::Error(os::ErrAccessDenied));
  base::Status st = writeARP(in.sys(), in.p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), os::ErrAccessDenied));

  in.pc.M().FailOn("OpenKey", std::string(arpKey), base::Error(os::ErrAccessDenied));
  EXPECT_FALSE(arpOK(in.sys()));  // unreadable counts as missing
}

TEST(Policies, AppliedValuesAreWhatTheProgramsRead) {
  Installed in;
  EXPECT_FALSE(policiesOK(in.sys()));
  ASSERT_TRUE(applyPolicies(in.sys()));
  EXPECT_TRUE(policiesOK(in.sys()));
  for (const regValue& v : policyValues) {
    SCOPED_TRACE(v.Key);
    EXPECT_EQ(fakewin::AppliedPolicy(in.pc.M(), v.Key, v.Name),
              v.IsText ? fakewin::RegValue(std::string(v.Text)) : fakewin::RegValue(v.Number));
  }
}

TEST(Policies, TamperedValuesAreNoticedAndPutBack) {
  const std::string chrome = "SOFTWARE\\Policies\\Google\\Chrome";
  const std::string firefox = "SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS";
  struct Case {
    std::string name;
    std::function<void(os::Registry&)> tamper;
  };
  const Case cases[] = {
      {"number where text is wanted",
       [&](os::Registry& r) { ASSERT_TRUE(r.SetDWord(chrome, "DnsOverHttpsMode", 0)); }},
      {"other text",
       [&](os::Registry& r) { ASSERT_TRUE(r.SetString(chrome, "DnsOverHttpsMode", "secure")); }},
      {"text where a number is wanted",
       [&](os::Registry& r) { ASSERT_TRUE(r.SetString(firefox, "Enabled", "0")); }},
      {"other number", [&](os::Registry& r) { ASSERT_TRUE(r.SetDWord(firefox, "Locked", 0)); }},
      {"value deleted", [&](os::Registry& r) { ASSERT_TRUE(r.DeleteValue(firefox, "Enabled")); }},
      {"key deleted",
       [&](os::Registry& r) { ASSERT_TRUE(r.DeleteKey("SOFTWARE\\Policies\\Microsoft\\Edge")); }},
      {"key unreadable", [&](os::Registry&) {}},  // set below through a failure on cue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    ASSERT_TRUE(applyPolicies(in.sys()));
    c.tamper(in.sys().Reg);
    if (c.name == "key unreadable") {
      in.pc.M().FailOn("OpenKey", chrome, base::Error(os::ErrAccessDenied));
    }
    EXPECT_FALSE(policiesOK(in.sys()));
    in.pc.M().ClearFailures();
    ASSERT_TRUE(applyPolicies(in.sys()));
    EXPECT_TRUE(policiesOK(in.sys()));
  }
}

TEST(Policies, StopAtTheFirstFailingKey) {
  Installed in;
  in.pc.M().FailOn("CreateKey", "SOFTWARE\\Policies\\Mozilla", base::Error(os::ErrAccessDenied));
  base::Status st = applyPolicies(in.sys());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), os::ErrAccessDenied));
  EXPECT_TRUE(in.pc.M().Value("SOFTWARE\\Policies\\Chromium", "DnsOverHttpsMode"));
  EXPECT_FALSE(in.pc.M().HasKey("SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient"));
}

TEST(CreateShortcut, LinksTheWindowProgramForAllUsersWhenItExists) {
  Installed in;
  const std::string path = shortcutPath(in.sys());
  EXPECT_EQ(path, (in.pc.Root() / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" /
                   "Programs" / "Hushgate.lnk")
                      .string());
  createShortcut(in.sys(), in.p);
  EXPECT_EQ(fakewin::ReadShortcut(in.pc, path), (fakewin::Shortcut{in.p.UIExe, in.p.InstallDir}));

  Installed noUI(false);
  createShortcut(noUI.sys(), noUI.p);
  EXPECT_FALSE(fakewin::ReadShortcut(noUI.pc, shortcutPath(noUI.sys())));
  EXPECT_TRUE(noUI.pc.Commands().empty());

  fakewin::PC bare;
  bare.SetEnv("ProgramData", "");
  EXPECT_EQ(shortcutPath(bare.System()),
            JoinPath("C:\\ProgramData",
                     {"Microsoft", "Windows", "Start Menu", "Programs", "Hushgate.lnk"}));
}

// After a clock change both tasks' triggers start from now: set back a day, a trigger from
// before would first fire a day later.
TEST(RefreshWatchdogTask, RegistersBothTasksAgainFromNowTheWatchdogOnlyWithTheGuardCopy) {
  Installed in;
  base::Status st = RefreshWatchdogTask(in.sys(), in.p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), os::ErrNotFound));
  EXPECT_FALSE(in.pc.Task("HushgateWatchdog"));

  in.pc.WriteFile(in.p.GuardExe, "MZ");
  ASSERT_TRUE(createTask(in.sys(), in.p.GuardExe));
  ASSERT_TRUE(createRescueTask(in.sys(), in.p));
  in.pc.SetNow(in.pc.Now().Add(-std::chrono::hours(24)));  // the clock set back a day
  ASSERT_TRUE(RefreshWatchdogTask(in.sys(), in.p));
  for (std::string_view task : {"HushgateWatchdog", "HushgateRescue"}) {
    SCOPED_TRACE(task);
    const auto t = in.pc.Task(task);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Triggers[0].Start, in.pc.Now().Add(std::chrono::minutes(1)));
  }
}

}  // namespace
}  // namespace hushgate::winsys
