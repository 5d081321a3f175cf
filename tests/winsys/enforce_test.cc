// Enforcement passes on the simulated Windows: everything comes up, each kind of tampering is
// repaired by one full pass and counted only where it counts, and a failing step never stops
// the rest.
#include "winsys/enforce.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakewin/firewall.h"
#include "fakewin/services.h"
#include "os/errors.h"
#include "winsys/guard.h"
#include "winsys/internal/adapters.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/firewall.h"
#include "winsys/internal/rescue.h"
#include "winsys/internal/tasks.h"
#include "winsys/protected.h"
#include "winsys/run.h"
#include "winsys/upstream.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Counts = std::map<std::string, std::int64_t>;
using fixture::kEth;
using fixture::Protected;

// Replaces `from` by `to` in the stored text of our firewall rule `rule`.
void editRule(Protected& in, std::string_view rule, std::string_view from, std::string_view to) {
  // The rule is found by its name, but the text lives under a registry value whose name differs
  // from it, hence the lookup first. Writing the text straight back to that value changes the rule
  // without any netsh command.
  const auto value = fakewin::FirewallValueOf(in.pc.M(), rule);
  // An ASSERT in this helper returns only from the helper, so the calling test carries on with the
  // rule unedited and fails at its own checks.
  ASSERT_TRUE(value) << rule;
  std::string text = fakewin::FirewallStore(in.pc.M())[*value];
  // A missing `from` is a failure, because a silent no-op would leave the rule intact and the test
  // would then prove nothing. Only the first occurrence is replaced.
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  ASSERT_TRUE(in.sys().Reg.SetString(fakewin::FirewallRulesKey, *value, text));
}

// The same Verify call brackets the pass: six names before, an empty list after. Verify does not
// report the guard copy, which is absent at the start too, so the copy is checked on its own
// through its hash.
TEST(Enforce, AFirstFullPassPutsEveryProtectionInPlaceWithoutCountingTampering) {
  Protected in;
  // The whole list is compared, so both the names and their order are part of what Verify
  // promises.
  EXPECT_EQ(Verify(in.sys()),
            (Strings{"adapter DNS", "firewall rules", "browser/Windows DoH policies",
                     "watchdog task", "rescue task", "Add/Remove Programs entry"}));
  const base::Status st = in.enforce(true);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Verify(in.sys()), Strings{});

  const state::Settings s = in.settings();
  // Everything was missing and had to be created, yet none of it counts: absence before the first
  // pass is no tampering.
  EXPECT_EQ(s.TamperCount, 0);
  EXPECT_EQ(s.TaskVersion, watchdogTaskVersion);
  EXPECT_EQ(s.RescueTaskVersion, rescueTaskVersion);
  EXPECT_EQ(s.FirewallHash.size(), 64u);
  // The stored hash, the program file and the guard copy are compared in turn, which shows that
  // the copy has the program's content and that the settings describe both.
  EXPECT_EQ(s.ExeHash, sha256File(in.sys().FS, in.p.Exe));
  EXPECT_EQ(sha256File(in.sys().FS, in.p.GuardExe), s.ExeHash);
  EXPECT_TRUE(rescueFilesOK(in.sys().FS, in.p));
  // Order matters here: the local filter comes first and the two public family resolvers follow
  // it.
  EXPECT_EQ(in.pc.StaticDNS(kEth, false), (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3"}));
}

// Each row is run on its own simulated PC, so no tampering can hide or cause another. A row gives
// the change, the name it is counted under and a test of the one thing that was changed; the loop
// below does the rest.
TEST(Enforce, EachTamperingIsRepairedByOneFullPassAndCountedOnlyWhereItCounts) {
  struct Case {
    const char* name;
    // An ASSERT inside one of these lambdas leaves only the lambda. The loop's check that
    // `repaired` is false straight afterwards catches a change that did not happen.
    std::function<void(Protected&)> tamper;
    std::string_view counted;  // empty: not counted
    // Asked twice: it must be false right after the tampering and true after one full pass. A test
    // that is true beforehand would make the row worthless.
    std::function<bool(Protected&)> repaired;
  };
  const Case cases[] = {
      {"adapter DNS set by hand",
       [](Protected& in) { in.pc.SetStaticDNS(kEth, false, {"8.8.8.8"}); }, TamperAdapterDNS,
       [](Protected& in) { return dnsOK(in.sys()); }},
      {"IPv6 DNS set by hand", [](Protected& in) { in.pc.SetStaticDNS(kEth, true, {"fd00::1"}); },
       TamperAdapterDNS, [](Protected& in) { return dnsOK(in.sys()); }},
      {"firewall rule disabled",
       [](Protected& in) { editRule(in, "HushgateDNS-UDP", "Active=TRUE", "Active=FALSE"); },
       TamperFirewallRule, [](Protected& in) { return firewallOK(in.sys().Reg, nullptr); }},
      {"firewall rule switched to allow",
       [](Protected& in) { editRule(in, "HushgateDoH-TCP", "Action=Block", "Action=Allow"); },
       TamperFirewallRule, [](Protected& in) { return firewallOK(in.sys().Reg, nullptr); }},
      {"firewall rule deleted",
       [](Protected& in) {
         // netsh() is given the words from the verb on; the next row, which switches profiles
         // instead of editing a rule, spells its command from "advfirewall" and goes through
         // run().
         const std::string args[] = {"delete", "rule", "name=HushgateDoT-TCP"};
         ASSERT_TRUE(netsh(in.sys().Run, args, ToolLimit));
       },
       TamperFirewallRule, [](Protected& in) { return firewallOK(in.sys().Reg, nullptr); }},
      {"firewall switched off in every profile",
       [](Protected& in) {
         const std::string args[] = {"advfirewall", "set", "allprofiles", "state", "off"};
         ASSERT_TRUE(run(in.sys().Run, NetshExe, args, ToolLimit));
       },
       TamperFirewallOff, [](Protected& in) { return firewallProfilesOn(in.sys().Reg); }},
      {"firewall off by policy",
       [](Protected& in) {
         // Policy has its own key, apart from the local profile switch of the row before. One
         // profile switched off here is enough, and it counts as TamperFirewallPolicy, not as
         // TamperFirewallOff.
         ASSERT_TRUE(in.sys().Reg.CreateKey(std::string(firewallGPKey) + "\\PublicProfile"));
         ASSERT_TRUE(in.sys().Reg.SetDWord(std::string(firewallGPKey) + "\\PublicProfile",
                                           "EnableFirewall", 0));
       },
       TamperFirewallPolicy,
       [](Protected& in) { return firewallPolicyHoles(in.sys().Reg).empty(); }},
      {"local rules ignored by policy",
       [](Protected& in) {
         // With AllowLocalPolicyMerge at 0 Windows ignores locally defined rules, so our rules can
         // all be present and correct and still block nothing. That is why the policy is looked at
         // separately from the rules.
         ASSERT_TRUE(in.sys().Reg.CreateKey(std::string(firewallGPKey) + "\\PrivateProfile"));
         ASSERT_TRUE(in.sys().Reg.SetDWord(std::string(firewallGPKey) + "\\PrivateProfile",
                                           "AllowLocalPolicyMerge", 0));
       },
       TamperFirewallPolicy,
       [](Protected& in) { return firewallPolicyHoles(in.sys().Reg).empty(); }},
      {"a rule of the user's blocking the built-in resolvers",
       [](Protected& in) {
         const std::string args[] = {"add",
                                     "rule",
                                     "name=No family filter",
                                     "dir=out",
                                     "action=block",
                                     "protocol=UDP",
                                     "remoteport=53",
                                     "remoteip=1.1.1.0-1.1.1.255,2606:4700:4700::1113"};
         ASSERT_TRUE(netsh(in.sys().Run, args, ToolLimit));
         // One rule is reported once, although it covers both an IPv4 range and an IPv6 address.
         ASSERT_EQ(resolverBlockRules(in.sys().Reg).size(), 1u);
       },
       TamperResolverBlock, [](Protected& in) { return resolverBlockRules(in.sys().Reg).empty(); }},
      {"service start type manual",
       [](Protected& in) {
         // The service is edited directly in the simulation, with no command run, so only the
         // comparison made by the next pass can reveal the change.
         in.pc.EditService("HushgateSvc", [](auto& s) { s.Config.Start = os::StartType::Demand; });
       },
       TamperServiceSetting,
       [](Protected& in) {
         return in.pc.Service("HushgateSvc")->Config.Start == os::StartType::Auto;
       }},
      {"service permissions reset to the default",
       [](Protected& in) {
         in.pc.EditService("HushgateSvc", [](auto& s) { s.SDDL = fakewin::DefaultServiceSDDL; });
       },
       TamperServicePermissions,
       [](Protected& in) {
         return sameAccessList(in.pc.Service("HushgateSvc")->SDDL, serviceSDDL);
       }},
      {"recovery actions of kind none",
       [](Protected& in) {
         // The number of actions stays the same and only their kind changes, so counting the
         // entries would not notice that nothing is restarted any more.
         in.pc.EditService("HushgateSvc", [](auto& s) {
           for (auto& a : s.Recovery.Actions) {
             a.Kind = os::RecoveryKind::None;
           }
         });
       },
       TamperServiceRecovery,
       [](Protected& in) {
         // recoveryOK needs both halves, the list of actions and the non-crash flag. This row
         // breaks the first, the next row the second, and both count under the same name.
         const auto s = in.pc.Service("HushgateSvc");
         return recoveryOK(s->Recovery, s->RecoveryOnNonCrash);
       }},
      {"recovery on non-crash stops off",
       [](Protected& in) {
         in.pc.EditService("HushgateSvc", [](auto& s) { s.RecoveryOnNonCrash = false; });
       },
       TamperServiceRecovery,
       [](Protected& in) { return in.pc.Service("HushgateSvc")->RecoveryOnNonCrash; }},
      {"hosts file line",
       [](Protected& in) {
         // The line is appended, leaving the file's earlier content as it was. The repair must
         // remove the name from the text altogether: a line merely commented out would still be
         // found below.
         in.pc.WriteFile(in.pc.HostsFile(), in.pc.ReadFile(in.pc.HostsFile()) +
                                                "\r\n203.0.113.9 www.blocked.test\r\n");
       },
       TamperHostsFile,
       [](Protected& in) {
         return in.pc.ReadFile(in.pc.HostsFile()).find("blocked.test") == std::string::npos;
       }},
      {"policy value deleted",
       [](Protected& in) {
         // One value missing from the list is enough to make policiesOK false; the others stay in
         // place.
         ASSERT_TRUE(in.sys().Reg.DeleteValue(policyValues[1].Key, policyValues[1].Name));
       },
       TamperPolicy, [](Protected& in) { return policiesOK(in.sys()); }},
      {"guard copy deleted", [](Protected& in) { fs::remove(in.p.GuardExe); }, TamperGuardCopy,
       [](Protected& in) { return fs::exists(in.p.GuardExe); }},
      {"program file replaced",
       [](Protected& in) { in.pc.WriteFile(in.p.Exe, "MZ something else"); }, TamperProgramFile,
       [](Protected& in) { return in.pc.ReadFile(in.p.Exe) == "MZ the service program"; }},
      {"watchdog task deleted",
       [](Protected& in) { ASSERT_TRUE(in.pc.DeleteTask(watchdogTaskName)); }, TamperWatchdogTask,
       [](Protected& in) { return taskOK(in.sys()); }},
      {"watchdog task disabled",
       [](Protected& in) {
         // The task stays registered with its trigger and action unchanged, so looking only for
         // its existence would miss this.
         ASSERT_TRUE(in.pc.EditTask(watchdogTaskName, [](auto& t) { t.Enabled = false; }));
       },
       TamperWatchdogTask, [](Protected& in) { return in.pc.Task(watchdogTaskName)->Enabled; }},
      {"watchdog task with another action",
       [](Protected& in) {
         // Still registered and enabled, the task would run on time and end without error, but
         // never start the guard copy. The repair is recognised by the action's path.
         ASSERT_TRUE(in.pc.EditTask(watchdogTaskName, [](auto& t) {
           t.Actions[0] = {"C:\\Windows\\System32\\cmd.exe", "/c exit", ""};
         }));
       },
       TamperWatchdogTask,
       [](Protected& in) {
         return in.pc.Task(watchdogTaskName)->Actions[0].Execute == in.p.GuardExe;
       }},
      {"watchdog task with a one-off trigger in 2036",
       [](Protected& in) {
         // The new trigger has no repetition interval and starts years ahead, so the task looks
         // alive but would not run until then. After the repair the first trigger must repeat
         // again.
         ASSERT_TRUE(in.pc.EditTask(watchdogTaskName, [](auto& t) {
           fakewin::TaskTrigger once;
           once.Start = *base::ParseRFC3339("2036-01-01T00:00:00Z");
           t.Triggers = {once};
         }));
       },
       TamperWatchdogTask,
       [](Protected& in) {
         return in.pc.Task(watchdogTaskName)->Triggers[0].RepetitionInterval.has_value();
       }},
      {"watchdog task's trigger expired",
       [](Protected& in) {
         // The end is set to the simulated present, so the trigger is over by the time the pass
         // runs. The repaired trigger has no end at all, not just a later one.
         ASSERT_TRUE(
             in.pc.EditTask(watchdogTaskName, [&](auto& t) { t.Triggers[0].End = in.pc.Now(); }));
       },
       TamperWatchdogTask,
       [](Protected& in) { return !in.pc.Task(watchdogTaskName)->Triggers[0].End; }},
      {"watchdog task run as a user",
       [](Protected& in) {
         // An empty principal drops the account the task runs under; the repair must bring back
         // SYSTEM.
         ASSERT_TRUE(in.pc.EditTask(watchdogTaskName, [](auto& t) { t.Principal = {}; }));
       },
       TamperWatchdogTask,
       [](Protected& in) { return in.pc.Task(watchdogTaskName)->Principal.UserId == "SYSTEM"; }},
      {"Apps & Features entry deleted",
       [](Protected& in) { ASSERT_TRUE(in.sys().Reg.DeleteKey(arpKey)); }, TamperAppsEntry,
       [](Protected& in) { return arpOK(in.sys()); }},
      {"rescue script edited", [](Protected& in) { in.pc.WriteFile(in.p.RescueScript, "exit 0"); },
       TamperRescueFiles, [](Protected& in) { return rescueFilesOK(in.sys().FS, in.p); }},
      {"rescue task deleted", [](Protected& in) { ASSERT_TRUE(in.pc.DeleteTask(rescueTaskName)); },
       TamperRescueTask, [](Protected& in) { return rescueTaskOK(in.sys().Reg); }},
      {"rescue task disabled",
       [](Protected& in) {
         ASSERT_TRUE(in.pc.EditTask(rescueTaskName, [](auto& t) { t.Enabled = false; }));
       },
       TamperRescueTask, [](Protected& in) { return in.pc.Task(rescueTaskName)->Enabled; }},
      {"rescue task without its start-up trigger",
       [](Protected& in) {
         // The start-up trigger is the last of the two, so pop_back takes away that one and leaves
         // the task otherwise intact. The repair is seen by the count going from 1 back to 2.
         ASSERT_TRUE(in.pc.EditTask(rescueTaskName, [](auto& t) { t.Triggers.pop_back(); }));
       },
       TamperRescueTask,
       [](Protected& in) { return in.pc.Task(rescueTaskName)->Triggers.size() == 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protected in;
    // The first pass must succeed before anything is tampered with, because only what was once in
    // place can count as tampering.
    ASSERT_TRUE(in.enforce(true));
    // Moving the clock on separates the time of the tampering from that of the first pass, so
    // LastTamperAt cannot match by accident.
    in.pc.Advance(std::chrono::minutes(1));
    const base::Time tamperedAt = in.pc.Now();
    c.tamper(in);
    // Proves that the tampering took effect, and so that the later EXPECT_TRUE is owed to the
    // pass.
    EXPECT_FALSE(c.repaired(in));

    const base::Status st = in.enforce(true);
    EXPECT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(c.repaired(in));
    // Besides the row's own test, nothing else may be broken by the repair.
    EXPECT_EQ(Verify(in.sys()), Strings{});
    const state::Settings s = in.settings();
    EXPECT_EQ(s.TamperCount, c.counted.empty() ? 0 : 1);
    EXPECT_EQ(s.LastTamperWhat, c.counted);
    EXPECT_EQ(s.LastTamperAt, c.counted.empty() ? base::Time{} : tamperedAt);
    Counts want;
    if (!c.counted.empty()) {
      want[std::string(c.counted)] = 1;
    }
    // The whole map is compared: a change counted under a second name as well, or under the wrong
    // one, fails here even if the total looks right.
    EXPECT_EQ(s.Tampers, want);
    EXPECT_EQ(s.TaskVersion, watchdogTaskVersion);

    // Nothing is left to repair or count.
    ASSERT_TRUE(in.enforce(true));
    // A repair that did not last, or a difference the pass itself leaves behind, would be counted
    // again here.
    EXPECT_EQ(in.settings().TamperCount, s.TamperCount);
  }
}

TEST(Enforce, ALightPassLeavesTheFullPassesObjectsAlone) {
  Protected in;
  ASSERT_TRUE(in.enforce(true));
  // Three objects that belong to the full pass are damaged at once: the service, the task and a
  // rule.
  in.pc.EditService("HushgateSvc", [](auto& s) { s.Config.Start = os::StartType::Demand; });
  ASSERT_TRUE(in.pc.DeleteTask(watchdogTaskName));
  editRule(in, "HushgateDNS-UDP", "Active=TRUE", "Active=FALSE");
  // The light pass still reports success, although it leaves all three damaged.
  ASSERT_TRUE(in.enforce(false));
  EXPECT_EQ(in.pc.Service("HushgateSvc")->Config.Start, os::StartType::Demand);
  EXPECT_FALSE(taskOK(in.sys()));
  // A disabled rule is a full pass's to rebuild (the light one only compares the extras).
  EXPECT_FALSE(firewallOK(in.sys().Reg, nullptr));
  ASSERT_TRUE(in.enforce(true));
  EXPECT_TRUE(firewallOK(in.sys().Reg, nullptr));
  // Exactly 1 each: the light pass in between neither counted the changes nor kept the full pass
  // from counting them.
  EXPECT_EQ(in.settings().Tampers.at(std::string(TamperServiceSetting)), 1);
  EXPECT_EQ(in.settings().Tampers.at(std::string(TamperWatchdogTask)), 1);
}

TEST(Enforce, WhilePausedAdapterDNSAndFirewallAreLeftButTheRestIsRepaired) {
  Protected in;
  ASSERT_TRUE(in.enforce(true));
  // The pause is nothing more than this time in the stored settings; the pass reads it from there.
  ASSERT_TRUE(in.store->Get().Update([&](state::Settings& s) -> base::Status {
    s.PausedSince = in.pc.Now();
    return {};
  }));
  in.pc.SetStaticDNS(kEth, false, {});  // DNS given back, as a pause does
  editRule(in, "HushgateDNS-UDP", "Active=TRUE", "Active=FALSE");
  in.pc.EditService("HushgateSvc", [](auto& s) { s.Config.Start = os::StartType::Demand; });
  ASSERT_TRUE(in.pc.DeleteTask(watchdogTaskName));
  // Forgets the commands of the first pass, so that the netsh check below sees only those of the
  // paused one.
  in.pc.ClearCommands();

  ASSERT_TRUE(in.enforce(true));
  EXPECT_FALSE(dnsOK(in.sys()));
  EXPECT_FALSE(firewallOK(in.sys().Reg, nullptr));
  // The paused pass does not run netsh even once, neither to change a rule nor to ask for one.
  EXPECT_TRUE(in.pc.CommandsOf("netsh").empty());
  EXPECT_EQ(in.pc.Service("HushgateSvc")->Config.Start, os::StartType::Auto);
  EXPECT_TRUE(taskOK(in.sys()));
  // The map holds the two repaired things only: DNS and rules left alone during a pause are not
  // counted either.
  EXPECT_EQ(in.settings().Tampers,
            (Counts{{std::string(TamperServiceSetting), 1}, {std::string(TamperWatchdogTask), 1}}));
}

// What the service gives back on purpose (a pause) and takes up again is no tampering, nor is
// the first setting-up of a process that just started.
TEST(Enforce, APauseAndItsResumeCountNothing) {
  Protected in;
  ASSERT_TRUE(in.enforce(true));
  ASSERT_TRUE(in.store->Get().Update([&](state::Settings& s) -> base::Status {
    s.PausedSince = in.pc.Now();
    return {};
  }));
  // The pause is stored before DNS is given back. The two assertions that follow show that this
  // call takes away both the adapter DNS and the rules.
  ASSERT_TRUE(PauseDNS(in.sys(), in.settings()));
  ASSERT_FALSE(dnsOK(in.sys()));
  ASSERT_FALSE(firewallOK(in.sys().Reg, nullptr));
  // A full pass during the pause must neither put them back nor count their absence.
  ASSERT_TRUE(in.enforce(true));

  ASSERT_TRUE(in.store->Get().Update([](state::Settings& s) -> base::Status {
    s.PausedSince = {};
    return {};
  }));
  // After the resume the pass finds DNS and rules missing, just as after tampering. With this call
  // made first they are put back without being counted.
  ForceFullPass(in.sys(), in.passes);
  ASSERT_TRUE(in.enforce(true));
  EXPECT_TRUE(dnsOK(in.sys()));
  EXPECT_TRUE(firewallOK(in.sys().Reg, nullptr));
  EXPECT_EQ(in.settings().TamperCount, 0);

  // A new process (a restart) finds the task gone: put back, not counted, as at install.
  ASSERT_TRUE(in.pc.DeleteTask(watchdogTaskName));
  // The same deletion is counted when the pass is given the state of earlier passes, as in the
  // table of tamperings. An empty DNSPasses stands for a process with no such memory, while the
  // stored settings carry over.
  DNSPasses fresh;
  // Sleep does nothing, so no real time is spent waiting, and the last function reads the
  // simulated clock as the time since the Unix epoch.
  ASSERT_TRUE(Enforce({in.sys(),
                       in.p,
                       fresh,
                       {.Matcher = &in.site, .Sleep = [](base::Duration) {}},
                       [&in] { return in.pc.Now().Sub(base::Time::Unix(0)); }},
                      in.store->Get(), {.Full = true}));
  EXPECT_TRUE(taskOK(in.sys()));
  EXPECT_EQ(in.settings().TamperCount, 0);
}

TEST(Enforce, AnOlderTaskVersionRegistersTheWatchdogTaskAgain) {
  Protected in;
  ASSERT_TRUE(in.enforce(true));
  ASSERT_TRUE(in.store->Get().Update([](state::Settings& s) -> base::Status {
    // Only the stored version number is changed; the task itself is still correct. So the
    // registration below can come from the version alone.
    s.TaskVersion = 2;
    return {};
  }));
  in.pc.ClearCommands();
  ASSERT_TRUE(in.enforce(true));
  EXPECT_EQ(in.settings().TaskVersion, watchdogTaskVersion);
  const auto scripts = in.pc.CommandsOf("powershell");
  // Exactly one registration is expected. The script is the last argument of each powershell
  // command, hence back().
  EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                          [](const Strings& a) {
                            return a.back().find(
                                       "Register-ScheduledTask -TaskName "
                                       "'HushgateWatchdog'") != std::string::npos;
                          }),
            1);
}

TEST(Enforce, FailingStepsAreJoinedAndTheOthersStillRunAndAreSaved) {
  Protected in;
  ASSERT_TRUE(in.enforce(true));
  // Three kinds of damage: the service can be repaired, while the tools needed for the rescue task
  // and the rule are made to fail below.
  in.pc.EditService("HushgateSvc", [](auto& s) { s.Config.Start = os::StartType::Demand; });
  ASSERT_TRUE(in.pc.DeleteTask(rescueTaskName));
  editRule(in, "HushgateDNS-UDP", "Active=TRUE", "Active=FALSE");
  // Task Scheduler refuses the rescue task; netsh fails (a hanging one is the budget's test).
  const fakewin::Tool ps = in.pc.ToolOf("powershell");
  in.pc.SetTool("powershell", [&](std::span<const std::string> args) {
    // Both texts must be in the script, so only the registration of the rescue task is refused.
    // Other scripts go to the kept handler, or unrelated steps would fail too.
    if (args.back().find("HushgateRescue") != std::string::npos &&
        args.back().find("Register-ScheduledTask") != std::string::npos) {
      return os::Exit{1, "Register-ScheduledTask : The task XML is malformed.\r\n"};
    }
    return ps(args);
  });
  // Each netsh command fails, with a message of its own that can be told apart from the
  // scheduler's in the joined error.
  in.pc.SetTool("netsh", [](std::span<const std::string>) {
    return os::Exit{1, "The RPC server is unavailable.\r\n"};
  });

  const base::Status st = in.enforce(true);
  ASSERT_FALSE(st);
  const std::string text = st.error().Text();
  // Both messages must survive: a pass that returned only its first or last error would lose one
  // of them.
  const auto firewall = text.find("The RPC server is unavailable.");
  const auto rescue = text.find("The task XML is malformed.");
  ASSERT_NE(firewall, std::string::npos) << text;
  ASSERT_NE(rescue, std::string::npos) << text;
  EXPECT_LT(firewall, rescue);  // in the order of the steps
  EXPECT_NE(text.find("; "), std::string::npos);
  // The service repair and the counts are saved with the failed pass; the rescue task's
  // removal is counted though its repair failed.
  const state::Settings s = in.settings();
  EXPECT_EQ(in.pc.Service("HushgateSvc")->Config.Start, os::StartType::Auto);
  // The rule is counted as well, although netsh could not put it back: counting follows from what
  // was found, not from a successful repair.
  EXPECT_EQ(s.Tampers, (Counts{{std::string(TamperServiceSetting), 1},
                               {std::string(TamperRescueTask), 1},
                               {std::string(TamperFirewallRule), 1}}));
  EXPECT_TRUE(taskOK(in.sys()));
}

TEST(Enforce, NothingRunsWhenProtectionIsNotInstalled) {
  Protected in;
  // Default settings stand for a PC where nothing is installed.
  ASSERT_TRUE(in.store->Get().Save(state::Settings{}));
  in.pc.ClearCommands();
  // Having nothing to do is a success, not an error.
  ASSERT_TRUE(in.enforce(true));
  EXPECT_TRUE(in.pc.Commands().empty());
  // The command list alone would not show a copied file, so the guard copy is looked for
  // separately.
  EXPECT_FALSE(fs::exists(in.p.GuardExe));
}

// A resolver of the user's choosing on a virtual adapter, or written as DHCP's, became a
// "learned" resolver: an upstream of the filter and an allowed extra of the DNS rules.
TEST(Enforce, APublicResolverIsNeverLearnedNorAnUpstreamNorAHoleInTheRules) {
  constexpr std::string_view kLoop = "{7A0E0C2B-0000-4000-8000-00000000AAAA}";
  Protected in;
  ASSERT_TRUE(in.enforce(true));
  // HardwareInterface is false, which makes this the virtual adapter of the test; kEth stands for
  // the ordinary one.
  in.pc.AddAdapter({.Name = "Loopback",
                    .InterfaceGuid = std::string(kLoop),
                    .InterfaceDescription = "Microsoft KM-TEST Loopback Adapter",
                    .HardwareInterface = false});
  in.pc.SetStaticDNS(kLoop, false, {"8.8.8.8"});
  // One public and one private address arrive by DHCP. Only the private one may be learned, so the
  // list has to be filtered address by address, not taken or dropped whole.
  in.pc.SetDHCPDNS(kEth, {"8.8.4.4", "192.168.1.1"});
  ASSERT_TRUE(in.enforce(true));

  const state::Settings s = in.settings();
  EXPECT_EQ(s.LearnedDNS.at(std::string(kEth)), Strings{"192.168.1.1"});
  // No entry at all is expected here, not an empty list.
  EXPECT_FALSE(s.LearnedDNS.contains(std::string(kLoop)));
  EXPECT_EQ(s.FirewallExtras, Strings{"192.168.1.1"});
  for (const std::string& up : UpstreamAddrs(s)) {
    EXPECT_EQ(up.find("8.8."), std::string::npos) << up;
  }
  // Refusing to learn from the virtual adapter does not exempt it: its DNS is set like that of any
  // protected adapter.
  EXPECT_EQ(in.pc.StaticDNS(kLoop, false), (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3"}));
  EXPECT_TRUE(firewallOK(in.sys().Reg, &s));
  // The VPN-style server is still noticed as a bypass attempt.
  EXPECT_EQ(s.BypassCount, 1);

  // Settings of an earlier version that learned a public resolver forget it.
  ASSERT_TRUE(in.store->Get().Update([&](state::Settings& st) -> base::Status {
    st.LearnedDNS[std::string(kLoop)] = {"8.8.8.8", "10.8.0.1"};
    return {};
  }));
  EXPECT_EQ(ExtraUpstreams(in.settings().LearnedDNS, {}), (Strings{"10.8.0.1", "192.168.1.1"}));
  in.pc.Advance(fullPassEvery + std::chrono::seconds(1));
  ASSERT_TRUE(in.enforce(true));
  // The pass now removes it from the stored settings too, keeping the adapter's entry with what is
  // left.
  EXPECT_EQ(in.settings().LearnedDNS.at(std::string(kLoop)), Strings{"10.8.0.1"});
}

// The installer hardens the service only after it could still undo everything; a pass
// before that, or in a development install, must leave the permissions to it.
TEST(Enforce, ServicePermissionsWaitForTheEndOfTheInstallAndStayOpenInADevInstall) {
  // Each round sets just one of the two conditions, so either must be enough by itself to hold the
  // pass back.
  for (const bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "development install" : "install under way");
    Protected in;
    in.pc.EditService("HushgateSvc", [](auto& s) { s.SDDL = fakewin::DefaultServiceSDDL; });
    ASSERT_TRUE(in.store->Get().Update([&](state::Settings& s) -> base::Status {
      if (dev) {
        s.Dev = true;
      } else {
        s.InstallPendingSince = in.pc.Now();
      }
      return {};
    }));
    ASSERT_TRUE(in.enforce(true));
    // In the table of tamperings the same default permissions are replaced and counted; here they
    // must stay, and the count at zero.
    EXPECT_EQ(in.pc.Service("HushgateSvc")->SDDL, fakewin::DefaultServiceSDDL);
    EXPECT_EQ(in.settings().TamperCount, 0);
  }
}

TEST(Verify, OnlyTheAppsAndFeaturesEntryMissing) {
  Protected in;
  ASSERT_TRUE(in.enforce(true));
  ASSERT_TRUE(in.sys().Reg.DeleteKey(arpKey));
  // An exact match also shows that losing this entry makes no other check fail.
  EXPECT_EQ(Verify(in.sys()), Strings{"Add/Remove Programs entry"});
}

// A process that opened the settings' lock file before the folder was closed holds it for
// good. Passes still repair adapter DNS, a deleted DNS rule and a deleted policy: only the
// settings' save waits (the bounded wait) and fails. Released, the next pass saves.
TEST(Enforce, AHeldLockFileStopsNoRepair) {
  Protected in;
  ASSERT_TRUE(in.enforce(true));
  ASSERT_EQ(Verify(in.sys()), Strings{});
  // Nobody else has the lock yet, so no waiting is needed. It stays held for as long as `held`
  // keeps its value.
  auto held = in.sys().FS.Lock(in.p.StatePath + ".lock", base::Duration::zero());
  ASSERT_TRUE(held) << held.error().Text();

  // Repeated, since a save that fails must not make later passes skip their repairs.
  for (int pass = 0; pass < 5; ++pass) {
    SCOPED_TRACE(pass);
    in.pc.SetStaticDNS(kEth, false, {"8.8.8.8"});
    ASSERT_TRUE(in.sys().Reg.DeleteValue(policyValues[0].Key, policyValues[0].Name));
    // Looked up anew in each round, because the previous pass has put the rule back and its value
    // may have another name.
    const auto rule = fakewin::FirewallValueOf(in.pc.M(), "HushgateDNS-UDP");
    ASSERT_TRUE(rule);
    ASSERT_TRUE(in.sys().Reg.DeleteValue(fakewin::FirewallRulesKey, *rule));
    // A rule put back makes a new fingerprint, which the pass must save: so the save is tried.
    const base::Time before = in.pc.Now();
    const base::Status st = in.enforce(true);
    ASSERT_FALSE(st);
    // The cause must still be recognisable in the error the pass returns, not only in its text.
    EXPECT_TRUE(base::Is(st.error(), os::ErrInUse)) << st.error().Text();
    // The pass failed, yet nothing is missing: the repairs do not depend on the save.
    EXPECT_EQ(Verify(in.sys()), Strings{});
    EXPECT_TRUE(dnsOK(in.sys()));
    // The simulated clock moves during the wait, so this bounds the whole pass to about one
    // LockWait.
    EXPECT_LE(in.pc.Now().Sub(before), state::LockWait + std::chrono::seconds(1));
  }
  // Resets the held lock itself, not the result around it, and thereby releases it.
  held->reset();
  ASSERT_TRUE(in.enforce(true));
  EXPECT_TRUE(firewallOK(in.sys().Reg, nullptr));
  const state::Settings s = in.settings();
  // With the stored settings passed in, this also needs the fingerprint of the rebuilt rules to
  // have been saved, which the earlier passes could not do.
  EXPECT_TRUE(firewallOK(in.sys().Reg, &s));
}

// Every tool hangs (each runs until its own limit, the PC clock moving on by it): a pass still
// ends within its budget, the tools after the budget not started at all.
TEST(Enforce, APassWithEveryToolHangingEndsWithinItsBudget) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "light");
    Protected in;
    // Set up while the tools still work, so that the measured pass starts from a complete
    // installation.
    ASSERT_TRUE(in.enforce(true));
    in.pc.SetStaticDNS(kEth, false, {"8.8.8.8"});  // something for the light pass to do
    ASSERT_TRUE(in.pc.DeleteTask(watchdogTaskName));  // and for the full pass's later steps
    for (const char* tool : {"powershell", "netsh", "icacls", "sc", "schtasks", "ipconfig"}) {
      in.pc.Hang(tool);
    }
    const base::Time before = in.pc.Now();
    const base::Status st = in.enforce(full);
    ASSERT_FALSE(st);
    // Measured on the simulated clock, which the hanging tools move on, so the test itself does
    // not wait.
    EXPECT_LE(in.pc.Now().Sub(before), full ? FullPassLimit : LightPassLimit);
    // At least one tool must really have run into its limit; otherwise a pass that started nothing
    // would meet the time bound too.
    EXPECT_GE(in.pc.TimedOut(), 1);
    if (full) {
      // The full pass has steps left when its budget is used up, and the error must name them as
      // not started instead of passing over them.
      EXPECT_NE(st.error().Text().find("not started"), std::string::npos) << st.error().Text();
    }
  }
}

// The folders' lock-down is put back by the next full pass when someone opened them (the
// folder's owner may), and never applied while an install is unfinished or in a development
// install.
TEST(Enforce, AFullPassClosesTheFoldersAgainWhenOpened) {
  Protected in;
  ASSERT_TRUE(in.enforce(true));
  EXPECT_TRUE(filesLockedDown(in.sys(), in.p));
  // From here on calls are made as an administrator, to test the effect of the permissions and not
  // just their text.
  in.pc.RunAsLocalSystem(false);
  EXPECT_FALSE(in.sys().FS.Read(in.p.StatePath));  // closed to an administrator
  // Gives the Administrators group full control, inherited by files and subfolders, which is why
  // the settings file inside becomes readable as well.
  const std::string open[] = {in.p.DataDir, "/grant:r", "*S-1-5-32-544:(OI)(CI)F"};
  ASSERT_TRUE(run(in.sys().Run, IcaclsExe, open, ToolLimit));
  EXPECT_TRUE(in.sys().FS.Read(in.p.StatePath));
  // Back to the service's own account before the next passes, which could not do their work as an
  // administrator is shut out.
  in.pc.RunAsLocalSystem(true);
  EXPECT_FALSE(filesLockedDown(in.sys(), in.p));

  ASSERT_TRUE(in.enforce(false));
  EXPECT_FALSE(filesLockedDown(in.sys(), in.p)) << "a light pass leaves files alone";
  ASSERT_TRUE(in.enforce(true));
  EXPECT_TRUE(filesLockedDown(in.sys(), in.p));
  // Checked once more as an administrator: the grant must really be gone.
  in.pc.RunAsLocalSystem(false);
  EXPECT_FALSE(in.sys().FS.Read(in.p.StatePath));

  for (const bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "development install" : "install unfinished");
    Protected other;
    ASSERT_TRUE(other.store->Get().Update([dev, &other](state::Settings& st) -> base::Status {
      st.Dev = dev;
      // In a development install the pending time is left empty, so that Dev alone has to keep the
      // folders open.
      st.InstallPendingSince = dev ? base::Time{} : other.pc.Now();
      return {};
    }));
    ASSERT_TRUE(other.enforce(true));
    EXPECT_FALSE(filesLockedDown(other.sys(), other.p));
  }
}

// A folder counts as closed only if inheritance is cut off (the P in D:PAI) and its list holds the
// entries expected for its kind. An entry for read-and-run, 0x1200a9, shows the difference: for
// administrators it is accepted in the program folder and refused in the data folder.
TEST(ClosedSDDL, OnlyTheLocalSystemAndForTheProgramFolderReadAndRun) {
  struct Case {
    const char* name;
    const char* sddl;
    // Chooses the rule: true for the program folder, where others may read and run, false for the
    // data folder, which is the system's alone.
    bool program;
    bool closed;
  };
  // The last rows fix the edge cases. A deny entry fails even beside the right allow entry, an
  // empty list fails because the system itself has no entry, and text that is not SDDL, such as a
  // tool's error message, counts as not closed.
  const Case cases[] = {
      {"data folder closed", "O:BAG:SYD:PAI(A;OICI;FA;;;SY)", false, true},
      {"inherited", "O:BAG:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)", false, false},
      {"administrators let in", "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, false},
      {"program folder closed",
       "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BA)(A;OICI;0x1200a9;;;BU)", true, true},
      {"read-and-run in the data folder", "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BA)",
       false, false},
      {"users may write the program", "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BU)", true, false},
      {"a deny entry", "O:BAG:SYD:PAI(D;OICI;FA;;;WD)(A;OICI;FA;;;SY)", false, false},
      {"no entries", "O:BAG:SYD:PAI", false, false},
      {"not SDDL", "Get-Acl : access denied", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(closedSDDL(c.sddl, c.program), c.closed);
  }
}

}  // namespace
}  // namespace hushgate::winsys
