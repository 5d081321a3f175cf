// The simulated service control manager, sc.exe, Start-menu shortcuts and policy reading:
// what they keep and what they refuse, as Windows does.
#include <filesystem>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fakewin/entries.h"
#include "fakewin/pc.h"
#include "os/errors.h"
#include "winsys/internal/entries.h"
#include "winsys/run.h"

namespace hushgate::fakewin {
namespace {

std::string program(PC& pc) {
  const auto p = pc.Root() / "Program Files" / "Hushgate" / "HushgateService.exe";
  pc.WriteFile(p, "MZ");
  return p.string();
}

os::ServiceDefinition def(const std::string& exe) {
  os::ServiceDefinition s;
  s.Name = "HushgateSvc";
  s.Config.Start = os::StartType::Auto;
  s.Config.CommandLine = "\"" + exe + "\" service";
  s.Config.DisplayName = "Hushgate Filter Service";
  return s;
}

// The error's text ends with Windows' code: "... (error 1073)".
void expectCode(const base::Status& st, const base::Fixed& kind, int code) {
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kind)) << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with("(error " + std::to_string(code) + ")"))
      << st.error().Text();
}

template <typename T>
base::Status statusOf(const base::Result<T>& r) {
  if (r) {
    return {};
  }
  return std::unexpected(r.error());
}

TEST(FakeWinServices, PermissionsAndTheNonCrashFlagAreReadWithTheirRights) {
  PC pc;
  pc.SetElevated(true);
  const std::string exe = program(pc);
  auto scm = pc.System().Services.Connect({.Create = true});
  ASSERT_TRUE(scm);
  ASSERT_TRUE((*scm)->Create(def(exe)));

  // Without the right to read permissions, Windows refuses them.
  auto status = (*scm)->Open("HushgateSvc", os::ServiceAccess::QueryStatus);
  ASSERT_TRUE(status);
  expectCode(statusOf((*status)->Permissions()), os::ErrAccessDenied, 5);
  expectCode(statusOf((*status)->RecoveryOnNonCrash()), os::ErrAccessDenied, 5);

  auto read =
      (*scm)->Open("HushgateSvc", os::ServiceAccess::ReadControl | os::ServiceAccess::QueryConfig);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->Permissions(), std::string(DefaultServiceSDDL));
  EXPECT_EQ((*read)->RecoveryOnNonCrash(), false);
  const std::string sddl = "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCLC;;;BA)";
  const std::string args[] = {"sdset", "HushgateSvc", sddl};
  ASSERT_TRUE(winsys::run(pc.System().Run, winsys::scExe, args, winsys::ToolLimit));
  EXPECT_EQ((*read)->Permissions(), sddl);
  // Administrators no longer have the right to read them.
  expectCode(statusOf((*scm)->Open("HushgateSvc", os::ServiceAccess::ReadControl)),
             os::ErrAccessDenied, 5);
}

TEST(FakeWinServices, KeepsTheServiceTableAndItsRegistryKey) {
  PC pc;
  pc.SetElevated(true);
  const std::string exe = program(pc);
  auto scm = pc.System().Services.Connect({.Create = true});
  ASSERT_TRUE(scm);
  auto svc = (*scm)->Create(def(exe));
  ASSERT_TRUE(svc);
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\HushgateSvc";
  EXPECT_EQ(pc.M().Value(key, "Start"), RegValue(std::uint32_t{2}));
  EXPECT_EQ(pc.M().Value(key, "ImagePath"), RegValue("\"" + exe + "\" service"));

  ASSERT_TRUE((*svc)->Start());
  auto status = (*svc)->Query();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, os::ServiceState::Running);
  EXPECT_NE(status->ProcessId, 0u);
  ASSERT_TRUE((*svc)->Stop());
  EXPECT_EQ(pc.Service("hushgatesvc")->State, os::ServiceState::Stopped);
  EXPECT_EQ(pc.Service("HushgateSvc")->ProcessId, 0u);

  // Deleting a stopped service takes it and its key away.
  ASSERT_TRUE((*svc)->Delete());
  EXPECT_FALSE(pc.Service("HushgateSvc"));
  EXPECT_FALSE(pc.M().HasKey(key));
}

TEST(FakeWinServices, RefusesWhatTheServiceManagerRefuses) {
  PC pc;
  pc.SetElevated(true);
  const std::string exe = program(pc);
  auto scm = pc.System().Services.Connect({.Create = true});
  ASSERT_TRUE(scm);
  auto svc = (*scm)->Create(def(exe));
  ASSERT_TRUE(svc);

  expectCode(statusOf((*scm)->Create(def(exe))), os::ErrServiceExists, 1073);
  expectCode((*svc)->Stop(), os::ErrServiceNotActive, 1062);
  ASSERT_TRUE((*svc)->Start());
  expectCode((*svc)->Start(), os::ErrServiceRunning, 1056);
  auto missing = (*scm)->Open("NoSuchSvc", os::ServiceAccess::QueryStatus);
  expectCode(statusOf(missing), os::ErrNotFound, 1060);

  // A running service marked for deletion stays until it stops, refusing changes.
  ASSERT_TRUE((*svc)->Delete());
  expectCode((*svc)->Delete(), os::ErrServiceMarkedForDelete, 1072);
  ASSERT_TRUE((*svc)->Stop());
  EXPECT_FALSE(pc.Service("HushgateSvc"));

  // Disabled, or its program missing: it does not start.
  auto again = (*scm)->Create(def(exe));
  ASSERT_TRUE(again);
  pc.EditService("HushgateSvc", [](FakeService& s) { s.Config.Start = os::StartType::Disabled; });
  expectCode((*again)->Start(), os::ErrSystem, 1058);
  pc.EditService("HushgateSvc", [](FakeService& s) { s.Config.Start = os::StartType::Auto; });
  std::filesystem::remove(exe);
  expectCode((*again)->Start(), os::ErrNotFound, 2);

  // A restart action needs the right to start the service.
  auto configOnly = (*scm)->Open("HushgateSvc", os::ServiceAccess::ChangeConfig);
  ASSERT_TRUE(configOnly);
  expectCode((*configOnly)
                 ->SetRecoveryActions({{{os::RecoveryKind::Restart, std::chrono::seconds(5)}},
                                       std::chrono::hours(24)}),
             os::ErrAccessDenied, 5);

  // Unquoted, "C:\Program Files\..." would start "C:\Program.exe" first.
  auto unquoted = def(exe);
  unquoted.Name = "Other";
  unquoted.Config.DisplayName = "Other";
  unquoted.Config.CommandLine = exe + " service";
  EXPECT_NONFATAL_FAILURE((void)(*scm)->Create(unquoted), "unquoted path");
}

TEST(FakeWinServices, RightsFollowTheAccessListAndTheCaller) {
  PC pc;
  const std::string exe = program(pc);
  auto user = pc.System().Services.Connect({.Create = true});
  ASSERT_FALSE(user);  // creating services needs an administrator
  EXPECT_TRUE(base::Is(user.error(), os::ErrAccessDenied));

  pc.SetElevated(true);
  auto scm = pc.System().Services.Connect({.Create = true});
  ASSERT_TRUE(scm);
  ASSERT_TRUE((*scm)->Create(def(exe)));
  const std::string hardened =
      "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLOCRRC;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
      "(A;;CCLCSWLOCRRC;;;SU)";
  const auto sc = [&](const std::string& sddl) {
    const std::string args[] = {"sdset", "HushgateSvc", sddl};
    return winsys::run(pc.System().Run, "sc.exe", args, winsys::ToolLimit);
  };
  winsys::Ran r = sc("D:(A;;CCXX;;;SY)");
  EXPECT_EQ(r.Output,
            "[SC] ConvertStringSecurityDescriptorToSecurityDescriptor FAILED 1336:\r\n\r\n"
            "The access control list (ACL) structure is invalid.\r\n\r\n");
  r = sc(hardened);
  ASSERT_TRUE(r) << r.Output;
  EXPECT_EQ(r.Output, "[SC] SetServiceObjectSecurity SUCCESS\r\n");

  // Administrators may now only look; the local system account may do everything.
  EXPECT_TRUE((*scm)->Open("HushgateSvc", os::ServiceAccess::QueryStatus));
  auto stop = (*scm)->Open("HushgateSvc", os::ServiceAccess::Stop);
  ASSERT_FALSE(stop);
  EXPECT_TRUE(base::Is(stop.error(), os::ErrAccessDenied));
  r = sc(hardened);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.Output, "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n");
  pc.RunAsLocalSystem(true);
  EXPECT_TRUE((*scm)->Open("HushgateSvc", os::ServiceAccess::All));
  const std::string args[] = {"sdset", "NoSuchSvc", hardened};
  r = winsys::run(pc.System().Run, "sc.exe", args, winsys::ToolLimit);
  EXPECT_EQ(r.Output,
            "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an "
            "installed service.\r\n\r\n");
}

TEST(FakeWinServices, ShortcutsNeedALinkNameAndAnExistingFolder) {
  PC pc;
  const auto programs =
      pc.Root() / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
  const auto script = [](const std::string& path) {
    return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + winsys::psq(path) +
           "); $s.TargetPath='C:\\x\\Hushgate.exe'; $s.WorkingDirectory='C:\\x'; $s.Save()";
  };
  winsys::Ran r = winsys::powershell(pc.System().Run, script((programs / "Hushgate.lnk").string()),
                                     winsys::ScriptLimit);
  ASSERT_TRUE(r) << r.Output;
  EXPECT_EQ(ReadShortcut(pc, programs / "Hushgate.lnk"),
            (Shortcut{"C:\\x\\Hushgate.exe", "C:\\x"}));

  r = winsys::powershell(pc.System().Run, script((programs / "Hushgate.txt").string()),
                         winsys::ScriptLimit);
  EXPECT_FALSE(r);
  EXPECT_NE(r.Output.find("The shortcut pathname must end with .lnk or .url."), std::string::npos);
  r = winsys::powershell(pc.System().Run, script((programs / "No" / "Hushgate.lnk").string()),
                         winsys::ScriptLimit);
  EXPECT_FALSE(r);
  EXPECT_NE(r.Output.find("Unable to save shortcut"), std::string::npos);
  EXPECT_FALSE(ReadShortcut(pc, programs / "No" / "Hushgate.lnk"));
}

TEST(FakeWinServices, ProgramsIgnorePolicyValuesOfTheWrongTypeOrContent) {
  PC pc;
  const std::string chrome = "SOFTWARE\\Policies\\Google\\Chrome";
  const std::string doh = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
  ASSERT_TRUE(pc.System().Reg.CreateKey(chrome));
  ASSERT_TRUE(pc.System().Reg.CreateKey(doh));
  ASSERT_TRUE(pc.System().Reg.SetString(chrome, "DnsOverHttpsMode", "off"));
  EXPECT_EQ(AppliedPolicy(pc.M(), chrome, "DnsOverHttpsMode"), RegValue(std::string("off")));
  ASSERT_TRUE(pc.System().Reg.SetDWord(chrome, "DnsOverHttpsMode", 0));
  EXPECT_FALSE(AppliedPolicy(pc.M(), chrome, "DnsOverHttpsMode"));
  ASSERT_TRUE(pc.System().Reg.SetString(chrome, "DnsOverHttpsMode", "never"));
  EXPECT_FALSE(AppliedPolicy(pc.M(), chrome, "DnsOverHttpsMode"));
  ASSERT_TRUE(pc.System().Reg.SetString(doh, "DoHPolicy", "1"));
  EXPECT_FALSE(AppliedPolicy(pc.M(), doh, "DoHPolicy"));
  ASSERT_TRUE(pc.System().Reg.SetDWord(doh, "DoHPolicy", 1));
  EXPECT_EQ(AppliedPolicy(pc.M(), doh, "DoHPolicy"), RegValue(std::uint32_t{1}));
}

TEST(FakeWinServices, EndingAProcessStopsItsServiceAsACrashAndRefusesWhatWindowsRefuses) {
  PC pc;
  pc.SetElevated(true);
  auto scm = pc.System().Services.Connect({.Create = true});
  ASSERT_TRUE(scm);
  auto svc = (*scm)->Create(def(program(pc)));
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->Start());
  const std::uint32_t pid = (*svc)->Query()->ProcessId;
  ASSERT_NE(pid, 0u);
  os::Process& proc = pc.System().Proc;

  // An administrator without the debug privilege may not end a local system process.
  expectCode(proc.End(pid, 1), os::ErrAccessDenied, 5);
  pc.RunAsLocalSystem(true);
  expectCode(proc.End(0, 1), os::ErrNotFound, 87);
  expectCode(proc.End(4, 1), os::ErrAccessDenied, 5);
  expectCode(proc.End(pid + 1, 1), os::ErrNotFound, 87);
  EXPECT_EQ((*svc)->Query()->State, os::ServiceState::Running);
  EXPECT_TRUE(pc.EndedProcesses().empty());

  ASSERT_TRUE(proc.End(pid, 1));
  const auto st = (*svc)->Query();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, os::ServiceState::Stopped);
  EXPECT_EQ(st->ProcessId, 0u);
  EXPECT_EQ(st->ExitCode, 1067u);
  ASSERT_EQ(pc.EndedProcesses().size(), 1u);
  EXPECT_EQ(pc.EndedProcesses()[0].Pid, pid);
  EXPECT_EQ(pc.EndedProcesses()[0].ExitCode, 1u);
  EXPECT_EQ(pc.EndedProcesses()[0].Service, "HushgateSvc");
  // The process is gone: its id names nothing any more.
  expectCode(proc.End(pid, 1), os::ErrNotFound, 87);
  // A new start is a new process.
  ASSERT_TRUE((*svc)->Start());
  EXPECT_NE((*svc)->Query()->ProcessId, pid);
  EXPECT_EQ((*svc)->Query()->ExitCode, 0u);
}

}  // namespace
}  // namespace hushgate::fakewin
