// Turning protection on, end to end on the simulated Windows: a successful install, the
// refusals that change nothing, and a fault at every step after the first save, each undone
// so that the PC is left as it was, object by object.
#include "winsys/install.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakewin/pc.h"
#include "fakewin/snapshot.h"
#include "lock/lock.h"
#include "os/errors.h"
#include "winsys/adapters.h"
#include "winsys/enforce.h"
#include "winsys/install_pc.h"
#include "winsys/internal/entries.h"
#include "winsys/internal/files.h"
#include "winsys/internal/rescue.h"
#include "winsys/internal/tasks.h"
#include "winsys/run.h"
#include "winsys/store.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGuid = fixture::kWiFi;
// The one name on the list. It is also entered in Sites below, to show that a name already blocked
// does not become a user block.
constexpr std::string_view kListText = "blocked-already.test\n";

// The progress lines of a successful, hardened install.
const std::vector<std::string> kProgressLines = {
    "Copying program to ",  // + the program folder
    "Checking the program with Windows Defender",
    "Setting up the safety net",
    "Starting service",
    "Waiting for protections to be applied",
    "Checking that the internet works through the filter",
    "Locking down files",
    "Protecting the service from being stopped",
};

// One simulated PC with a network adapter on DHCP, the installer elevated, waits that only
// move the PC clock, and a filter that works until told otherwise.
struct Rig {
  // DefaultPaths reads pc, so pc has to stay declared above p: members are built in the order of
  // their declaration. The hooks set here capture this, so a Rig must stay where it was built and
  // not be copied.
  Rig() : p(DefaultPaths(pc.System().Proc)) {
    fixture::ReadyForInstall(pc);
    // Windows keeps an empty server list on an adapter that gets its servers from DHCP.
    EXPECT_TRUE(pc.System().Reg.SetString(fmt::format("{}\\{}", fakewin::TcpipInterfaces, kGuid),
                                          "NameServer", ""));
    EXPECT_TRUE(pc.System().Reg.SetString(fmt::format("{}\\{}", fakewin::Tcpip6Interfaces, kGuid),
                                          "NameServer", ""));
    // The started service applies the protections in its first pass; the simulation runs no
    // program, so the pass runs here, as the service's account.
    pc.AfterServiceStart([this](std::string_view) {
      // Read at the service start and not here, so a test can still turn the pass off after the
      // Rig is built.
      if (serviceApplies) {
        servicePass();
      }
    });
    // Records each wait and moves the simulated clock by it, so a test can compare the exact waits
    // without spending real time.
    hooks.Sleep = [this](base::Duration d) {
      slept.push_back(d);
      pc.Advance(d);
    };
    hooks.FilterWorks = [this] {
      ++filterAsks;
      return filterUp;
    };
    hooks.ListText = kListText;
  }

  os::System& sys() { return pc.System(); }

  // Plays the service's part of the install. The account is switched for the pass alone; without
  // the switch back, the rest of the installer would run as the local system and get into folders
  // that are closed to an administrator.
  void servicePass() {
    pc.RunAsLocalSystem(true);
    auto store = NewStore(p, sys());
    DNSPasses passes;
    passResult = Enforce(EnforceContext{sys(), p, passes, {}, {}}, store->Get(), {.Full = true});
    pc.RunAsLocalSystem(false);
  }

  // Runs the installer once with this Rig's hooks. The lines are cleared first, so they hold the
  // progress of the latest run alone, and each is copied because the view is only handed over for
  // the call.
  base::Status install(const InstallOptions& o) {
    lines.clear();
    return Install(
        sys(), o, [this](std::string_view l) { lines.emplace_back(l); }, hooks);
  }

  // Loads the settings through a new store, so the result comes from what was saved and not from a
  // store some earlier step used. A failed load is reported as a test failure and gives default
  // settings, so the caller can go on without touching an error result.
  state::Settings settings() {
    auto store = NewStore(p, sys());
    auto s = store->Get().Load();
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : state::Settings{};
  }

  fakewin::PC pc;
  const Paths p;
  InstallHooks hooks;
  bool serviceApplies = true;
  bool filterUp = true;
  int filterAsks = 0;
  std::vector<base::Duration> slept;
  base::Status passResult;
  std::vector<std::string> lines;
};

// Each TEST_F gets a new simulated PC and can use the Rig's members by name. The plain TESTs below
// build a Rig themselves, since several need a new one for each case.
class InstallTest : public ::testing::Test, protected Rig {};

TEST_F(InstallTest, SevenDayLockPutsEveryProtectionInPlace) {
  // Taken before the install and compared exactly below, so a successful install must not move the
  // PC clock before it has set its times.
  const base::Time now = pc.Now();
  InstallOptions o;
  o.Lock.TermDays = 7;
  // Four entries that leave one block. The address is cut down to my-weak-spot.test, the second
  // name is on the list already, the third is no site name, and the last repeats the first.
  o.Sites = {"https://www.my-weak-spot.test/path", "blocked-already.test", "not a site",
             "my-weak-spot.test"};
  const base::Status st = install(o);
  ASSERT_TRUE(st) << st.error().Text();

  std::vector<std::string> want = kProgressLines;
  // The program folder lies under the simulated PC's root, so it is known only at run time and is
  // added to a copy of the expected lines.
  want[0] += p.InstallDir;
  EXPECT_EQ(lines, want);
  EXPECT_EQ(Verify(sys()), std::vector<std::string>{});
  // The pass runs inside the service start, so the first check already finds the protections in
  // place and the first question to the filter gets a yes. A wait here would mean that a check ran
  // before its time or missed something.
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(filterAsks, 1);

  const state::Settings s = settings();
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.InstalledAt, now);
  EXPECT_FALSE(s.Dev);
  ASSERT_TRUE(s.Lock);
  // Seven days as 168 hours from the start of the install, with no rounding to a day's end.
  EXPECT_EQ(s.Lock->TermEndsAt, now.Add(std::chrono::hours(24 * 7)));
  EXPECT_TRUE(s.Lock->PartnerHash.empty());
  // No lease was asked for, and an install that has finished must not stay marked as pending.
  EXPECT_TRUE(s.LeaseEndsAt.IsZero());
  EXPECT_TRUE(s.InstallPendingSince.IsZero());
  EXPECT_EQ(s.RescueTaskVersion, 1);
  EXPECT_EQ(s.ExeHash, sha256File(sys().FS, p.Exe));
  // Only the site that can be blocked, once, dated before the undo window.
  EXPECT_EQ(
      s.UserBlocks,
      (std::vector<state::UserBlock>{{"my-weak-spot.test", now.Add(-std::chrono::minutes(20))}}));

  // The program and its guard copy; no window program was next to the installer.
  EXPECT_EQ(pc.ReadFile(p.Exe), pc.ReadFile(pc.ExePath()));
  EXPECT_EQ(pc.ReadFile(p.GuardExe), pc.ReadFile(pc.ExePath()));
  EXPECT_FALSE(fileExists(sys().FS, p.UIExe));
  EXPECT_FALSE(fileExists(sys().FS, shortcutPath(sys())));
  // Closed to the user, the installer included: the data folder opens to the local system
  // account only.
  EXPECT_FALSE(rescueFilesOK(sys().FS, p));
  const auto denied = sys().FS.Read(p.StatePath, 1 << 20);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), os::ErrAccessDenied)) << denied.error().Text();
  // The same check as above under the other account. That it passes now shows the refusal came
  // from the access rights and not from missing files.
  pc.RunAsLocalSystem(true);
  EXPECT_TRUE(rescueFilesOK(sys().FS, p));
  pc.RunAsLocalSystem(false);
  // Folders locked down, the service hardened and running.
  const auto icacls = pc.CommandsOf("icacls");
  ASSERT_FALSE(icacls.empty());
  // The last icacls call has to be the one for the program folder; its path is the first argument.
  EXPECT_EQ(icacls.back().front(), p.InstallDir);
  const auto svc = pc.Service(ServiceName);
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->SDDL, serviceSDDL);
  EXPECT_EQ(svc->State, os::ServiceState::Running);
}

TEST_F(InstallTest, WindowProgramNextToTheInstallerIsCopiedWithItsShortcut) {
  // The installer looks for the window program in its own folder, so the file is put beside the
  // running program before the install.
  pc.WriteFile(fs::path(pc.ExePath()).parent_path() / "Hushgate.exe", "MZ the window program");
  InstallOptions o;
  o.Dev = true;
  const base::Status st = install(o);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(pc.ReadFile(p.UIExe), "MZ the window program");
  EXPECT_TRUE(fileExists(sys().FS, shortcutPath(sys())));
  // A development install: no lock, the service left open.
  const state::Settings s = settings();
  EXPECT_TRUE(s.Dev);
  EXPECT_FALSE(s.Lock);
  // Hardening is the last progress line of a full install. A development install has to end before
  // it, and the descriptor check below confirms that the service was not changed silently.
  EXPECT_NE(lines.back(), "Protecting the service from being stopped");
  EXPECT_NE(pc.Service(ServiceName)->SDDL, serviceSDDL);
}

// Each case has its own PC, on which one thing stands in the way of an install. The refusal must
// bring the expected error, leave no difference on the machine and come before the first progress
// line.
TEST(Install, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::function<void(InstallOptions&)> opts;
    const base::Fixed* err;
  };
  // Options that are valid in themselves, so a case using them is refused for what its setup did
  // and not for its term.
  const auto sevenDays = [](InstallOptions& o) { o.Lock.TermDays = 7; };
  const Case cases[] = {
      {"not elevated", [](Rig& r) { r.pc.SetElevated(false); }, sevenDays, &ErrInstallNeedsAdmin},
      {"service registered already",
       [](Rig& r) { ASSERT_TRUE(createService(r.sys(), r.pc.ExePath())); }, sevenDays,
       &ErrAlreadyInstalled},
      {"settings say installed",
       [](Rig& r) {
         // Saved settings without a registered service. Together with the case above, this shows
         // that either sign alone counts as an existing install.
         fs::create_directories(r.p.DataDir);
         state::Settings s;
         s.Installed = true;
         ASSERT_TRUE(NewStore(r.p, r.sys())->Get().Save(s));
       },
       sevenDays, &ErrAlreadyInstalled},
      {"test option in a release build", [](Rig& r) { r.hooks.IsTestBuild = false; },
       [](InstallOptions& o) {
         // The term in days would be accepted by itself; the minutes beside it bring the refusal
         // once IsTestBuild is off.
         o.Lock.TermDays = 7;
         o.Lock.TermMinutes = 5;
       },
       &ErrDevOptions},
      {"simulated antivirus in a release build", [](Rig& r) { r.hooks.IsTestBuild = false; },
       [](InstallOptions& o) {
         o.Lock.TermDays = 7;
         o.SimulateAV = true;
       },
       &ErrDevOptions},
      {"no term and no partner", [](Rig&) {}, [](InstallOptions&) {}, &lock::ErrNoOption},
      {"test lease over 240 minutes", [](Rig&) {},
       [](InstallOptions& o) {
         // One minute over the limit. IsTestBuild keeps its default here, so the error must be the
         // one about the length and not ErrDevOptions.
         o.Lock.TermDays = 7;
         o.LeaseMinutes = 241;
       },
       &ErrLeaseTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    InstallOptions o;
    c.opts(o);
    // Taken after the setup, so what the case itself put on the PC does not count as a change.
    const fakewin::Snapshot before = fakewin::Snap(r.pc);
    const base::Status st = r.install(o);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), *c.err)) << st.error().Text();
    EXPECT_EQ(fakewin::Differences(before, fakewin::Snap(r.pc)), std::vector<std::string>{});
    EXPECT_TRUE(r.lines.empty());
  }
}

// The differences of two pictures of the machine, without what the teardown leaves today:
// the registry vault (its key and the copy of the scrubbed settings) and the emptied
// policy keys. Everything else must be as it was.
std::vector<std::string> changed(const fakewin::Snapshot& before, const fakewin::Snapshot& after) {
  std::vector<std::string> out;
  for (std::string& d : fakewin::Differences(before, after)) {
    // Only entries that begin with one of these three texts are dropped. Another kind of
    // difference on the same keys still gets through and fails the test.
    if (d.starts_with("+ key SOFTWARE\\Hushgate") ||
        d.starts_with("+ value SOFTWARE\\Hushgate\\Vault\\") ||
        d.starts_with("+ key SOFTWARE\\Policies\\")) {
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// A tool that fails once on the first call `matches` picks, and otherwise does what the
// simulation does.
void failOnce(Rig& r, const std::string& tool,
              std::function<bool(std::span<const std::string>)> matches, os::Exit exit) {
  // The tool in place at this moment is kept and wrapped, so a setup that replaces a tool has to
  // do so before it calls failOnce.
  const fakewin::Tool real = r.pc.ToolOf(tool);
  ASSERT_TRUE(real);
  // Shared, because std::function may be copied: with a flag of its own, each copy could fail
  // once.
  auto done = std::make_shared<bool>(false);
  r.pc.SetTool(tool, [real, matches, exit, done](std::span<const std::string> args) {
    // After the one failure, matching calls reach the real simulation again. The undo may need the
    // same tool, and the test is about one fault in the install, not a tool that stays broken.
    if (!*done && matches(args)) {
      *done = true;
      return exit;
    }
    return real(args);
  });
}

// Pairs the text Windows gives for a locked file with an error that base::Is still recognizes as
// os::ErrInUse, so the tests can check the kind of error without depending on the words.
base::Error inUse(const std::string& path) {
  return base::WrapAs(base::Error(os::ErrInUse),
                      fmt::format("create {}: The process cannot access the file because it is "
                                  "being used by another process. (error 32)",
                                  path));
}

// Each case breaks one step, takes a snapshot, lets the install fail and then compares the machine
// with the snapshot. The cases differ in the fault and in what the error must say; the undo is
// held to the same result in all of them.
TEST(Install, FaultAtEveryLaterStepLeavesThePCAsBefore) {
  struct Case {
    std::string name;
    std::function<void(Rig&, InstallOptions&)> setup;
    std::function<void(Rig&, const base::Error&)> check;
  };
  // Keeps a reference to the error it is given, and the returned check runs long after this call.
  // Pass only errors that live as long as the program, not temporaries.
  const auto is = [](const base::Fixed& want) {
    return
        [&want](Rig&, const base::Error& err) { EXPECT_TRUE(base::Is(err, want)) << err.Text(); };
  };
  // Compares just the start of the text, which names the failed tool or call. The text is copied
  // into the check, unlike the error above.
  const auto says = [](std::string start) {
    return [start](Rig&, const base::Error& err) {
      EXPECT_TRUE(err.Text().starts_with(start)) << err.Text();
    };
  };
  const Case cases[] = {
      {"simulated antivirus", [](Rig&, InstallOptions& o) { o.SimulateAV = true; },
       is(errAntivirus)},
      {"Defender flags the program",
       [](Rig& r, InstallOptions&) {
         // The scanner must exist as a file before the install looks for it. With it in place the
         // answer comes from the tool set below, whose exit code 2 counts as a threat.
         const fs::path platform =
             fs::path(r.pc.Root()) / "ProgramData" / "Microsoft" / "Windows Defender" / "Platform";
         r.pc.WriteFile(platform / "4.18.2" / "MpCmdRun.exe", "MZ scanner");
         r.pc.SetTool("mpcmdrun", [](std::span<const std::string>) {
           return os::Exit{2, "Threat  : Trojan:Win32/Wacatac.B!ml\r\n"};
         });
       },
       is(errAntivirus)},
      {"rescue data file locked",
       [](Rig& r, InstallOptions&) {
         // The data file is written under a .tmp name and then moved into place, so the fault has
         // to sit on the .tmp name to hit the write.
         r.pc.FailWrites(r.p.RescueJSON + ".tmp", 1, inUse(r.p.RescueJSON + ".tmp"));
       },
       [](Rig&, const base::Error& err) {
         EXPECT_TRUE(base::Is(err, os::ErrInUse)) << err.Text();
       }},
      {"rescue task refused",
       [](Rig& r, InstallOptions&) {
         // The last argument holds the PowerShell text. Both parts must match, so that neither
         // other scripts nor the registration of another task uses up the one failure.
         failOnce(
             r, "powershell",
             [](std::span<const std::string> args) {
               return args.back().find("Register-ScheduledTask") != std::string::npos &&
                      args.back().find(rescueTaskName) != std::string::npos;
             },
             os::Exit{1, "Register-ScheduledTask : Access is denied.\r\n"});
       },
       says("powershell.exe ")},
      {"guard copy locked",
       [](Rig& r, InstallOptions&) {
         // The guard copy is first written as .new, so this is the name that has to be locked.
         r.pc.FailWrites(r.p.GuardExe + ".new", 1, inUse(r.p.GuardExe + ".new"));
       },
       [](Rig&, const base::Error& err) {
         EXPECT_TRUE(base::Is(err, os::ErrInUse)) << err.Text();
       }},
      {"service refuses to start",
       [](Rig& r, InstallOptions&) { r.pc.FailServiceCalls("start", 1053); },
       says("start service HushgateSvc: ")},
      {"protections never come up", [](Rig& r, InstallOptions&) { r.serviceApplies = false; },
       [](Rig& r, const base::Error& err) {
         // With no pass after the start, the checks run until they are used up: 40 checks with a
         // one-second wait between two of them make 39 waits.
         EXPECT_TRUE(err.Text().starts_with("these protections did not come up: adapter DNS, "))
             << err.Text();
         EXPECT_TRUE(err.Text().ends_with("(see " + r.p.LogPath + ")")) << err.Text();
         EXPECT_EQ(r.slept, std::vector<base::Duration>(39, std::chrono::seconds(1)));
       }},
      {"filter never resolves", [](Rig& r, InstallOptions&) { r.filterUp = false; },
       [](Rig& r, const base::Error& err) {
         // Ten questions with two seconds between them make nine waits, 18 seconds in all. There
         // is no wait after the last answer, since nothing would follow it.
         EXPECT_TRUE(base::Is(err, ErrFilterUnreachable)) << err.Text();
         EXPECT_EQ(r.filterAsks, 10);
         EXPECT_EQ(r.slept, std::vector<base::Duration>(9, std::chrono::seconds(2)));
       }},
      {"folder lock-down refused",
       [](Rig& r, InstallOptions&) {
         failOnce(
             r, "icacls",
             [](std::span<const std::string> args) {
               // The first argument is the folder, and /inheritance:r, which drops inherited
               // rights, comes second. The size is tested first because a shorter call has no
               // second argument to read.
               return args.size() > 1 && args[1] == "/inheritance:r";
             },
             os::Exit{5,
                      "Access is denied.\r\nSuccessfully processed 0 files; Failed processing 1 "
                      "files\r\n"});
       },
       says("icacls.exe ")},
      {"service hardening refused",
       [](Rig& r, InstallOptions&) {
         // Hardening comes last in the install, so this case gives the undo the most to take back.
         failOnce(
             r, "sc", [](std::span<const std::string> args) { return args.front() == "sdset"; },
             os::Exit{5, "[SC] SetServiceObjectSecurity FAILED 5:\r\n\r\nAccess is denied.\r\n"});
       },
       says("sc.exe sdset ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    InstallOptions o;
    o.Lock.TermDays = 7;
    c.setup(r, o);
    const fakewin::Snapshot before = fakewin::Snap(r.pc);
    const base::Status st = r.install(o);
    ASSERT_FALSE(st);
    // Has to come before the second snapshot, or files that only the clean-up removes would show
    // up as differences.
    r.pc.FinishDetached();  // the background clean-up, after the installer ended
    c.check(r, st.error());
    ASSERT_FALSE(r.lines.empty());
    // The failure is announced after all other progress, with the same text the caller gets.
    EXPECT_EQ(r.lines.back(),
              fmt::format("Install failed ({}), undoing changes", st.error().Text()));
    EXPECT_EQ(changed(before, fakewin::Snap(r.pc)), std::vector<std::string>{});
  }
}

// PowerShell hangs from the service's first pass on: the installer's checks hang with it, yet
// the install gives up within its budget, before the service's own 5-minute guard, instead of
// waiting out 40 checks of 2 minutes each.
TEST(Install, TheWaitIsBoundedAsAWholeWhenEveryCheckHangs) {
  Rig r;
  // Gives the installer a clock that follows the PC's. Time lost in a hung tool then counts
  // against its budget, which counting the waits alone would miss.
  r.hooks.Clock = [&r] { return r.pc.Now().Sub(base::Time::Unix(0)); };
  r.pc.AfterServiceStart([&r](std::string_view) {
    // The pass completes before PowerShell starts to hang, so the protections are in place and it
    // is the checks that cannot finish.
    r.servicePass();
    r.pc.Hang("powershell");
  });
  InstallOptions o;
  o.Lock.TermDays = 7;
  const base::Time before = r.pc.Now();
  const base::Status st = r.install(o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("these protections did not come up: adapter DNS"))
      << st.error().Text();
  // The undo's own DNS restore hangs too (its tool limit): not part of the wait.
  EXPECT_LE(r.pc.Now().Sub(before), InstallFinishLimit + ScriptLimit + std::chrono::minutes(1));
  // Hung checks eat up the budget, so only a few waits fit in, against 39 when the checks answer
  // at once.
  EXPECT_LT(r.slept.size(), 5u);
}

TEST(Install, FailedInstallKeepsTheProgramOnlyWhenItWasThereBefore) {
  {
    SCOPED_TRACE("from a fresh folder");
    Rig r;
    // A late fault: by then the program is copied and the service runs, so there are folders to
    // remove.
    r.filterUp = false;
    InstallOptions o;
    o.Lock.TermDays = 7;
    ASSERT_FALSE(r.install(o));
    r.pc.FinishDetached();
    EXPECT_FALSE(fs::exists(r.p.InstallDir));
    EXPECT_FALSE(fs::exists(r.p.DataDir));
  }
  {
    SCOPED_TRACE("from the installed program");
    Rig r;
    // Here the installer runs from the very file it would install. The contents are unlike any
    // other in the test, so a deleted or overwritten program would be noticed.
    r.pc.WriteFile(r.p.Exe, "MZ the installed service program");
    r.pc.WriteFile(r.p.UIExe, "MZ the installed window program");
    r.pc.SetExePath(r.p.Exe);
    // What a program turned off by its removal keeps: the rescue script, its shortcut and its
    // Apps & Features entry.
    r.pc.WriteFile(r.p.RescueScript, rescueScript());
    createShortcut(r.sys(), r.p);
    ASSERT_TRUE(writeARP(r.sys(), r.p));
    r.filterUp = false;
    const fakewin::Snapshot before = fakewin::Snap(r.pc);
    InstallOptions o;
    o.Lock.TermDays = 7;
    ASSERT_FALSE(r.install(o));
    r.pc.FinishDetached();
    EXPECT_EQ(r.pc.ReadFile(r.p.Exe), "MZ the installed service program");
    EXPECT_EQ(r.pc.ReadFile(r.p.UIExe), "MZ the installed window program");
    EXPECT_EQ(changed(before, fakewin::Snap(r.pc)), std::vector<std::string>{});
  }
}

// Until the settings are first saved there is nothing to undo: the copied program stays, no
// service or task exists, and the copy line stays the last one, with no line about undoing
// changes.
TEST(Install, FailureBeforeTheFirstSaveLeavesOnlyTheCopiedFiles) {
  Rig r;
  r.pc.FailWrites(r.p.StatePath + ".tmp", 1, inUse(r.p.StatePath + ".tmp"));
  InstallOptions o;
  o.Lock.TermDays = 7;
  const base::Status st = r.install(o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), os::ErrInUse)) << st.error().Text();
  EXPECT_TRUE(fileExists(r.sys().FS, r.p.Exe));
  EXPECT_FALSE(r.pc.Service(ServiceName));
  EXPECT_TRUE(r.pc.Tasks().empty());
  EXPECT_EQ(r.lines, std::vector<std::string>{"Copying program to " + r.p.InstallDir});
}

TEST(Install, DefenderScannerIsTheNewestPlatformsAndATimeOutIsNoThreat) {
  Rig r;
  const fs::path platform =
      fs::path(r.pc.Root()) / "ProgramData" / "Microsoft" / "Windows Defender" / "Platform";
  // The search is built up step by step: no scanner gives nothing, then the one in Program Files
  // is found, and a scanner in a platform folder goes before it.
  EXPECT_FALSE(mpCmdRun(r.sys()));
  r.pc.WriteFile(fs::path(r.pc.Root()) / "Program Files" / "Windows Defender" / "MpCmdRun.exe",
                 "MZ");
  EXPECT_EQ(mpCmdRun(r.sys()),
            JoinPath(r.pc.Root().string(), {"Program Files", "Windows Defender", "MpCmdRun.exe"}));
  r.pc.WriteFile(platform / "4.18.23110.3-0" / "MpCmdRun.exe", "MZ");
  r.pc.WriteFile(platform / "4.18.24010.12-0" / "MpCmdRun.exe", "MZ");
  fs::create_directories(platform / "4.18.9.0");  // a folder without the scanner
  const std::string newest = (platform / "4.18.24010.12-0" / "MpCmdRun.exe").string();
  EXPECT_EQ(mpCmdRun(r.sys()), newest);

  // Captured by reference, so the tool's answer can be changed below without setting the tool
  // again.
  int code = 2;
  r.pc.SetTool("mpcmdrun", [&code](std::span<const std::string>) { return os::Exit{code, ""}; });
  EXPECT_TRUE(defenderObjects(r.sys(), r.p.Exe));
  const auto launches = r.pc.Launches();
  ASSERT_FALSE(launches.empty());
  EXPECT_EQ(launches.back().Path, newest);
  EXPECT_EQ(launches.back().Limit, std::chrono::seconds(120));
  EXPECT_EQ(r.pc.CommandsOf("mpcmdrun").back(),
            (std::vector<std::string>{"-Scan", "-ScanType", "3", "-File", r.p.Exe,
                                      "-DisableRemediation"}));
  // Of the exit codes tried, only 2 counts as a threat; the others must not stop an install.
  for (int other : {0, 1, 3}) {
    code = other;
    EXPECT_FALSE(defenderObjects(r.sys(), r.p.Exe)) << other;
  }
  // A scan cut off by its time limit has found nothing, so it is treated as no threat.
  r.pc.Hang("mpcmdrun");
  EXPECT_FALSE(defenderObjects(r.sys(), r.p.Exe));
  EXPECT_EQ(r.pc.TimedOut(), 1);
}

}  // namespace
}  // namespace hushgate::winsys
