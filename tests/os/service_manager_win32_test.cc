// The service manager against the real service control manager (under Wine in CI): the
// error kinds the Windows integration tells apart, and a configuration read back as written.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "os/windows.h"

#include <gtest/gtest.h>

#include "os/service_manager.h"
#include "support/winservice/winservice.h"

namespace hushgate::os {
namespace {

constexpr std::string_view kName = "HushgateTestSvc";

// A connection that may create services, with the test service of an earlier run deleted.
base::Result<std::unique_ptr<ServiceConnection>> adminConnection() {
  auto scm = NewServiceManager()->Connect({.Create = true});
  if (scm) {
    if (auto old = (*scm)->Open(kName, ServiceAccess::All)) {
      (void)(*old)->Delete();
    }
  }
  return scm;
}

TEST(ServiceManagerWin32, AMissingServiceIsNotFound) {
  auto scm = NewServiceManager()->Connect();
  ASSERT_TRUE(scm) << scm.error().Text();
  auto svc = (*scm)->Open("HushgateNoSuchService", ServiceAccess::QueryStatus);
  ASSERT_FALSE(svc);
  EXPECT_TRUE(base::Is(svc.error(), ErrNotFound)) << svc.error().Text();
  EXPECT_NE(svc.error().Text().find("(error 1060)"), std::string::npos);
}

TEST(ServiceManagerWin32, CreatesConfiguresAndDeletes) {
  auto scm = adminConnection();
  if (!scm && base::Is(scm.error(), ErrAccessDenied)) {
    GTEST_SKIP() << "not an administrator";
  }
  ASSERT_TRUE(scm) << scm.error().Text();
  ServiceDefinition def;
  def.Name = std::string(kName);
  def.Config.Start = StartType::Demand;
  def.Config.ErrorControl = 0;
  def.Config.CommandLine = "\"C:\\windows\\system32\\cmd.exe\" /c exit 0";
  def.Config.DisplayName = "Hushgate Test Service";
  def.Description = "created by a test";
  auto svc = (*scm)->Create(def);
  ASSERT_TRUE(svc) << svc.error().Text();

  auto again = (*scm)->Create(def);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrServiceExists)) << again.error().Text();

  const Recovery want{{{RecoveryKind::Restart, std::chrono::seconds(5)},
                       {RecoveryKind::Restart, std::chrono::seconds(5)},
                       {RecoveryKind::Restart, std::chrono::seconds(5)}},
                      std::chrono::seconds(86400)};
  EXPECT_TRUE((*svc)->SetRecoveryActions(want));
  auto got = (*svc)->RecoveryActions();
  if (got) {
    EXPECT_EQ(*got, want);
  } else {  // Wine does not answer this query (ERROR_INVALID_LEVEL); Windows does
    EXPECT_NE(got.error().Text().find("(error 124)"), std::string::npos) << got.error().Text();
  }

  // The permissions come back as an access list in SDDL, which the enforcement pass compares.
  auto sddl = (*svc)->Permissions();
  ASSERT_TRUE(sddl) << sddl.error().Text();
  EXPECT_TRUE(sddl->starts_with("D:")) << *sddl;
  // As with the recovery actions, Wine takes neither the flag nor its query (ERROR_INVALID_LEVEL);
  // Windows does.
  const base::Status set = (*svc)->SetRecoveryOnNonCrash(true);
  auto nonCrash = (*svc)->RecoveryOnNonCrash();
  if (set && nonCrash) {
    EXPECT_TRUE(*nonCrash);
  } else {
    const std::string text = !set ? set.error().Text() : nonCrash.error().Text();
    EXPECT_NE(text.find("(error 124)"), std::string::npos) << text;
  }

  ServiceConfig c = def.Config;
  c.Start = StartType::Auto;
  EXPECT_TRUE((*svc)->SetConfig(c));
  auto read = (*svc)->Config();
  EXPECT_TRUE(read && read->Start == StartType::Auto &&
              read->CommandLine == def.Config.CommandLine);

  auto status = (*svc)->Query();
  EXPECT_TRUE(status && status->State == ServiceState::Stopped);
  base::Status stop = (*svc)->Stop();
  EXPECT_TRUE(!stop && base::Is(stop.error(), ErrServiceNotActive));
  EXPECT_TRUE((*svc)->Delete());
}

TEST(ServiceManagerWin32, StartsQueriesAndStopsAService) {
  auto scm = adminConnection();
  if (!scm && base::Is(scm.error(), ErrAccessDenied)) {
    GTEST_SKIP() << "not an administrator";
  }
  ASSERT_TRUE(scm) << scm.error().Text();
  const std::string exe = testsupport::BesideThisProgram("hushgate-testsvc.exe");
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::u8path(exe))) << exe;
  ServiceDefinition def;
  def.Name = std::string(kName);
  def.Config.Start = StartType::Demand;
  def.Config.CommandLine = "\"" + exe + "\"";
  def.Config.DisplayName = "Hushgate Test Service";
  def.Description = "created by a test";
  auto svc = (*scm)->Create(def);
  ASSERT_TRUE(svc) << svc.error().Text();
  const Recovery restart{{{RecoveryKind::Restart, std::chrono::seconds(5)},
                          {RecoveryKind::Restart, std::chrono::seconds(5)},
                          {RecoveryKind::Restart, std::chrono::seconds(5)}},
                         std::chrono::seconds(86400)};
  EXPECT_TRUE((*svc)->SetRecoveryActions(restart));

  base::Status started = testsupport::StartWhenReady(**svc);
  ASSERT_TRUE(started) << started.error().Text();
  auto running = testsupport::WaitFor(**svc, ServiceState::Running, std::chrono::seconds(10));
  ASSERT_TRUE(running) << running.error().Text();
  EXPECT_EQ(running->State, ServiceState::Running);
  EXPECT_NE(running->ProcessId, 0u);
  base::Status again = (*svc)->Start();
  EXPECT_TRUE(!again && base::Is(again.error(), ErrServiceRunning)) << again.error().Text();

  EXPECT_TRUE((*svc)->Stop());
  auto stopped = testsupport::WaitFor(**svc, ServiceState::Stopped, std::chrono::seconds(10));
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->State, ServiceState::Stopped);
  EXPECT_EQ(stopped->ProcessId, 0u);
  EXPECT_EQ(stopped->ExitCode, 0u);
  EXPECT_TRUE((*svc)->Delete());
  // The service goes once its last handle closes, the service manager's own included (it may
  // still hold one for the process that just ended).
  svc->reset();
  auto gone = (*scm)->Open(kName, ServiceAccess::QueryStatus);
  for (int i = 0; i < 100 && gone; ++i) {
    gone->reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = (*scm)->Open(kName, ServiceAccess::QueryStatus);
  }
  EXPECT_TRUE(!gone && base::Is(gone.error(), ErrNotFound));
}

}  // namespace
}  // namespace hushgate::os
