// The service manager against the real service control manager (under Wine in CI): the
// error kinds the Windows integration tells apart, and a configuration read back as written.
#include <string>

#include <gtest/gtest.h>

#include "os/service_manager.h"

namespace hushgate::os {
namespace {

constexpr std::string_view kName = "HushgateTestSvc";

TEST(ServiceManagerWin32, AMissingServiceIsNotFound) {
  auto scm = NewServiceManager()->Connect();
  ASSERT_TRUE(scm) << scm.error().Text();
  auto svc = (*scm)->Open("HushgateNoSuchService", ServiceAccess::QueryStatus);
  ASSERT_FALSE(svc);
  EXPECT_TRUE(base::Is(svc.error(), ErrNotFound)) << svc.error().Text();
  EXPECT_NE(svc.error().Text().find("(error 1060)"), std::string::npos);
}

TEST(ServiceManagerWin32, CreatesConfiguresAndDeletes) {
  auto scm = NewServiceManager()->Connect(true);
  if (!scm && base::Is(scm.error(), ErrAccessDenied)) {
    GTEST_SKIP() << "not an administrator";
  }
  ASSERT_TRUE(scm) << scm.error().Text();
  if (auto old = (*scm)->Open(kName, ServiceAccess::All)) {
    (void)(*old)->Delete();
  }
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

  ServiceConfig c = def.Config;
  c.Start = StartType::Auto;
  EXPECT_TRUE((*svc)->SetConfig(c));
  auto read = (*svc)->Config();
  EXPECT_TRUE(read && read->Start == StartType::Auto &&
              read->CommandLine == def.Config.CommandLine);

  auto status = (*svc)->Query();
  EXPECT_TRUE(status && status->State == ServiceRunState::Stopped);
  base::Status stop = (*svc)->Stop();
  EXPECT_TRUE(!stop && base::Is(stop.error(), ErrServiceNotActive));
  EXPECT_TRUE((*svc)->Delete());
}

}  // namespace
}  // namespace hushgate::os
