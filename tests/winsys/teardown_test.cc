// The teardown and the program's removal on the simulated Windows: what is left of a
// protected PC, the background deletion, and the refusals.
#include "winsys/teardown.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakewin/entries.h"
#include "fakewin/firewall.h"
#include "lock/lock.h"
#include "os/errors.h"
#include "winsys/internal/adapters.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/firewall.h"
#include "winsys/internal/rescue.h"
#include "winsys/internal/tasks.h"
#include "winsys/internal/teardown.h"
#include "winsys/internal/vault.h"
#include "winsys/protected.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using fixture::kEth;
using fixture::Protected;

// What a cleared record keeps: nothing of protection.
bool empty(const state::Settings& s) {
  // Seven fields have to be back at their defaults. Counters such as BlockedToday are not looked
  // at, so a new field that stands for protection has to be added here too, or the tests below
  // will not notice it being left behind.
  return !s.Installed && !s.Lock && s.InstalledAt.IsZero() && s.OriginalDNS.empty() &&
         s.TaskVersion == 0 && s.ExeHash.empty() && s.FirewallHash.empty();
}

// A protected PC after its first full pass, with the shortcut made as the installer does.
struct Installed : Protected {
  // The checks are EXPECT because ASSERT returns from its function and cannot be used in a
  // constructor, so a failed setup is reported but the test still runs on. The shortcut is read
  // back here so that its absence later proves a removal.
  Installed() {
    EXPECT_TRUE(enforce(true));
    createShortcut(sys(), p);
    EXPECT_TRUE(fakewin::ReadShortcut(pc, shortcutPath(sys())));
    // A default lock state is enough, as empty() asks only whether there is a lock, not what it
    // holds.
    lock::State l;
    EXPECT_TRUE(store->Get().Update([&](state::Settings& s) -> base::Status {
      s.Lock = l;
      return {};
    }));
  }
  // Looks at values, not at their keys: a policy key that is still there but holds none of our
  // values counts as clean, and a single value left is enough for true.
  bool anyPolicyValue() {
    for (const regValue& v : policyValues) {
      if (pc.M().Value(v.Key, v.Name)) {
        return true;
      }
    }
    return false;
  }
};

TEST(Teardown, KeepingTheProgramLeavesItsFolderShortcutAndEntryAndNothingElse) {
  Installed in;
  in.pc.ClearCommands();
  const base::Status st = Teardown(in.sys(), in.p, in.store->Get(), {.KeepProgram = true});
  ASSERT_TRUE(st) << st.error().Text();

  EXPECT_FALSE(in.pc.Task(watchdogTaskName));
  EXPECT_FALSE(in.pc.Task(rescueTaskName));
  EXPECT_EQ(in.pc.StaticDNS(kEth, false), Strings{});  // DHCP again
  EXPECT_TRUE(ourFirewallRules(in.sys().Reg)->empty());
  EXPECT_FALSE(in.anyPolicyValue());
  EXPECT_TRUE(in.pc.M().HasKey(policyValues[0].Key));  // the keys stay
  EXPECT_TRUE(in.pc.Service("HushgateSvc")->MarkedForDelete);
  EXPECT_TRUE(empty(in.settings()));
  EXPECT_TRUE(in.pc.M().HasKey(VaultKey));
  EXPECT_TRUE(arpOK(in.sys()));
  EXPECT_TRUE(fakewin::ReadShortcut(in.pc, shortcutPath(in.sys())));
  EXPECT_EQ(in.pc.Flushes(), 1);
  // The service is its own caller: not stopped first.
  EXPECT_EQ(in.pc.Service("HushgateSvc")->State, os::ServiceState::Running);
  // Administrators get the program folder back.
  EXPECT_EQ(in.pc.CommandsOf("icacls").back(),
            (Strings{in.p.InstallDir, "/grant:r", "*S-1-5-32-544:(OI)(CI)F"}));

  // The background deletion, for the data folder alone.
  const auto started = in.pc.DetachedStarts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Path, in.pc.SystemDir() + "/cmd.exe");
  EXPECT_EQ(started[0].CommandLine, *cleanupCommand(in.p.DataDir, in.p.DataDir));
  in.pc.FinishDetached();
  EXPECT_FALSE(fs::exists(in.p.DataDir));
  EXPECT_TRUE(fs::exists(in.p.Exe));
  EXPECT_TRUE(fs::exists(in.p.UIExe));
}

TEST(Teardown, DeletingTheProgramTakesShortcutEntryAndFolders) {
  Installed in;
  const base::Status st = Teardown(in.sys(), in.p, in.store->Get(),
                                   {.StopFirst = true, .KeepProgram = false, .Known = nullptr});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(in.pc.M().HasKey(arpKey));
  EXPECT_FALSE(fakewin::ReadShortcut(in.pc, shortcutPath(in.sys())));
  EXPECT_FALSE(in.pc.Service("HushgateSvc"));  // stopped, so deleted at once
  EXPECT_FALSE(turnedOnOrUnknown(in.sys(), in.p));
  const auto started = in.pc.DetachedStarts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].CommandLine, *cleanupCommand(in.p.InstallDir, in.p.DataDir));
  in.pc.FinishDetached();
  EXPECT_FALSE(fs::exists(in.p.InstallDir));
  EXPECT_FALSE(fs::exists(in.p.DataDir));
}

// Adapter DNS cannot be given back (PowerShell hangs, or the adapter refuses): the error is
// the restore's, and everything that protects or could give DNS back later stays, with the
// road recorded. The PC keeps resolving through the filter instead of going offline, and the
// next run finishes once DNS can be given back.
TEST(Teardown, DNSThatCannotBeGivenBackKeepsEverythingAndTheRoad) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> breakDNS;
  };
  const Case cases[] = {
      {"adapter refuses", [](Installed& in) { in.pc.FailDNSFor("Ethernet"); }},
      {"PowerShell hangs", [](Installed& in) { in.pc.Hang("powershell"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    c.breakDNS(in);
    const base::Status st = Teardown(in.sys(), in.p, in.store->Get(), {.KeepProgram = true});
    ASSERT_FALSE(st);
    EXPECT_EQ(in.pc.StaticDNS(kEth, false), (Strings{"127.0.0.1", "1.1.1.3", "1.0.0.3"}));
    EXPECT_TRUE(in.pc.Task(watchdogTaskName));
    EXPECT_TRUE(in.pc.Task(rescueTaskName));
    EXPECT_EQ(ourFirewallRules(in.sys().Reg)->size(), 6u);
    EXPECT_TRUE(in.anyPolicyValue());
    EXPECT_FALSE(in.pc.Service("HushgateSvc")->MarkedForDelete);
    const state::Settings s = in.settings();
    EXPECT_EQ(s.Road, state::RoadTeardown);
    EXPECT_FALSE(s.OriginalDNS.empty());
    EXPECT_TRUE(in.pc.DetachedStarts().empty());
    // No pass puts anything back while the road is open.
    EXPECT_TRUE(in.enforce(true));
    EXPECT_EQ(ourFirewallRules(in.sys().Reg)->size(), 6u);
  }
  // The next run, once PowerShell answers again, finishes from the record.
  Installed in;
  const fakewin::Tool ps = in.pc.ToolOf("powershell");
  bool broken = true;
  in.pc.SetTool("powershell", [&](std::span<const std::string> args) {
    return broken ? os::Exit{1, "Set-DnsClientServerAddress : Access is denied.\r\n"} : ps(args);
  });
  ASSERT_FALSE(Teardown(in.sys(), in.p, in.store->Get(), {.KeepProgram = true}));
  broken = false;
  const base::Status st = Teardown(in.sys(), in.p, in.store->Get(), {.KeepProgram = true});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(in.pc.StaticDNS(kEth, false), Strings{});
  EXPECT_TRUE(ourFirewallRules(in.sys().Reg)->empty());
  EXPECT_FALSE(in.pc.Task(rescueTaskName));
  const auto svc = in.pc.Service("HushgateSvc");
  EXPECT_TRUE(!svc || svc->MarkedForDelete);
  EXPECT_TRUE(empty(in.settings()));
}

// DNS given back but the DNS rules still stored: a public server the adapter had before is
// not let through them, so the rescue task and the service stay until the rules are gone.
TEST(Teardown, RulesThatCannotBeRemovedKeepTheRescueTaskAndTheRoad) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> breakNetsh;
  };
  const Case cases[] = {
      {"netsh hangs", [](Installed& in) { in.pc.Hang("netsh"); }},
      {"netsh refuses",
       [](Installed& in) {
         in.pc.SetTool("netsh", [](std::span<const std::string>) {
           return os::Exit{1, "The requested operation requires elevation.\r\n"};
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    c.breakNetsh(in);
    const base::Status st = Teardown(in.sys(), in.p, in.store->Get(), {.KeepProgram = true});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("firewall rules still in place"), std::string::npos)
        << st.error().Text();
    EXPECT_EQ(in.pc.StaticDNS(kEth, false), Strings{});  // names resolve again
    EXPECT_EQ(ourFirewallRules(in.sys().Reg)->size(), 6u);
    EXPECT_TRUE(in.pc.Task(rescueTaskName));
    EXPECT_FALSE(in.pc.Service("HushgateSvc")->MarkedForDelete);
    EXPECT_EQ(in.settings().Road, state::RoadTeardown);
  }
}

TEST(Teardown, InterruptedHalfWayAndRunAgainFinishesTheJob) {
  Installed in;
  // The first run loses the firewall half-way: netsh fails after two deletions.
  const fakewin::Tool netsh = in.pc.ToolOf("netsh");
  int deletions = 0;
  in.pc.SetTool("netsh", [&](std::span<const std::string> args) {
    if (args[2] == "delete" && ++deletions > 2 && deletions <= 6) {
      return os::Exit{1,
                      "An error occurred while attempting to contact the Windows Firewall "
                      "service.\r\n"};
    }
    return netsh(args);
  });
  (void)Teardown(in.sys(), in.p, in.store->Get(), {.KeepProgram = true});
  EXPECT_EQ(ourFirewallRules(in.sys().Reg)->size(), 4u);

  // Run again (the record is empty now): the rest goes.
  const base::Status st = Teardown(in.sys(), in.p, in.store->Get(), {.KeepProgram = true});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(ourFirewallRules(in.sys().Reg)->empty());
  EXPECT_FALSE(in.pc.Task(watchdogTaskName));
  EXPECT_FALSE(in.anyPolicyValue());
  EXPECT_TRUE(empty(in.settings()));
}

TEST(Teardown, AnUnreadableRecordIsReplacedByAnEmptyOne) {
  Installed in;
  in.pc.WriteFile(in.p.StatePath, "{ not json");
  ASSERT_TRUE(in.sys().Reg.DeleteKey(VaultKey));  // no vault copy to fall back on
  (void)Teardown(in.sys(), in.p, in.store->Get(), {.KeepProgram = true});
  EXPECT_TRUE(empty(in.settings()));
}

TEST(CleanupCommand, TheBackgroundDeletionLoop) {
  // At most 150 rounds. A round exits if both folders are gone, otherwise it tries to delete both
  // and then waits: three pings a second apart take about two seconds, so the loop gives up after
  // some five minutes. The repeats are needed because Windows does not delete the file of a
  // program that is still running.
  EXPECT_EQ(*cleanupCommand("C:\\Program Files\\Hushgate", "C:\\ProgramData\\Hushgate"),
            "cmd.exe /c for /l %i in (1,1,150) do @((if not exist \"C:\\Program Files\\Hushgate\" "
            "if not exist \"C:\\ProgramData\\Hushgate\" exit) & rmdir /s /q \"C:\\Program "
            "Files\\Hushgate\" >nul 2>&1 & rmdir /s /q \"C:\\ProgramData\\Hushgate\" >nul 2>&1 & "
            "ping -n 3 127.0.0.1 >nul)");
  // A name cmd.exe would read as more than a name.
  EXPECT_FALSE(cleanupCommand("C:\\a\" & del C:\\x & \"", "C:\\b"));
  // Quotes do not keep cmd.exe from expanding a variable between percent signs, so such a path is
  // refused whole. The bad name is the second argument here and the first one above: both are
  // checked.
  EXPECT_FALSE(cleanupCommand("C:\\a", "C:\\%PATH%"));
}

// The PC is turned on in both blocks, yet the first gets the error about rights: rights are
// checked before the state. Each block has a PC of its own.
TEST(RemoveProgram, RefusedUnlessElevatedAndTurnedOff) {
  {
    Installed in;
    in.pc.SetElevated(false);
    in.pc.RunAsLocalSystem(false);
    const base::Status st = RemoveProgram(in.sys(), in.p, [](std::string_view) {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "removing needs administrator rights");
  }
  {
    Installed in;
    in.pc.RunAsLocalSystem(false);
    // With the setup's commands dropped, the empty list below proves that the refusal came before
    // anything was run.
    in.pc.ClearCommands();
    Strings lines;
    const base::Status st =
        RemoveProgram(in.sys(), in.p, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "Hushgate is turned on; it can only be removed from the app, and the lock rules "
              "apply");
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(in.pc.Commands().empty());
    EXPECT_TRUE(in.pc.DetachedStarts().empty());
    EXPECT_TRUE(arpOK(in.sys()));
  }
}

TEST(RemoveProgram, AfterTheTeardownTakesTheProgramOff) {
  Installed in;
  ASSERT_TRUE(Teardown(in.sys(), in.p, in.store->Get(), {.KeepProgram = true}));
  in.pc.FinishDetached();
  stopService(in.sys());  // the service's process ends: Windows deletes the marked service
  ASSERT_FALSE(in.pc.Service("HushgateSvc"));
  in.pc.RunAsLocalSystem(false);
  in.pc.ClearCommands();

  Strings lines;
  const base::Status st =
      RemoveProgram(in.sys(), in.p, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(lines, Strings{"Removing the program"});
  EXPECT_EQ(in.pc.CommandsOf("taskkill"), (std::vector<Strings>{{"/F", "/IM", "Hushgate.exe"}}));
  EXPECT_FALSE(in.pc.M().HasKey(arpKey));
  EXPECT_FALSE(fakewin::ReadShortcut(in.pc, shortcutPath(in.sys())));
  in.pc.FinishDetached();
  EXPECT_FALSE(fs::exists(in.p.InstallDir));
}

TEST(RemoveSetupFolderLater, OnlyASetupFolderRightInsideTheTemporaryFolder) {
  struct Case {
    const char* name;
    std::string dir;
    bool removed;
  };
  fakewin::PC pc;
  const std::string temp = (pc.Root() / "Temp").string();
  pc.SetEnv("TMP", temp);
  // A folder is taken only if its parent is the temporary folder and its name starts with
  // hushgate-setup-, both without regard to letter case. The path with ".." begins with the
  // temporary folder's text but leads out of it, so comparing prefixes would not do.
  const Case cases[] = {
      {"setup folder", temp + "/hushgate-setup-4711", true},
      {"letter case and a trailing separator", temp + "/HushGate-Setup-1/", true},
      {"parent named in other letter case", pc.Root().string() + "/TEMP/hushgate-setup-2", true},
      {"other name", temp + "/setup-hushgate", false},
      {"one level deeper", temp + "/x/hushgate-setup-3", false},
      {"the temporary folder itself", temp, false},
      {"outside", (pc.Root() / "hushgate-setup-4").string(), false},
      {"back out of the temporary folder", temp + "/../hushgate-setup-5", false},
      {"percent sign", temp + "/hushgate-setup-%TMP%", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before started, so the count below, one or none, belongs to this case
    // alone.
    pc.FinishDetached();
    RemoveSetupFolderLater(pc.System(), c.dir);
    const auto started = pc.DetachedStarts();
    ASSERT_EQ(started.size(), c.removed ? 1u : 0u);
    if (c.removed) {
      // Fifteen pings give about 14 seconds for the setup program to end; then there is a single
      // deletion, with no loop. Only the two ends are compared, which leaves the spelling of the
      // path open.
      EXPECT_TRUE(started[0].CommandLine.starts_with(
          "cmd.exe /c ping -n 15 127.0.0.1 >nul & rmdir /s /q \""));
      EXPECT_TRUE(started[0].CommandLine.ends_with("\""));
    }
  }
  pc.FinishDetached();
}

}  // namespace
}  // namespace hushgate::winsys
