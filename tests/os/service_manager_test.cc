#include "os/service_manager.h"

#include <gtest/gtest.h>

namespace hushgate::os {
namespace {

TEST(ServiceManager, RunsOnWindowsOnly) {
  auto scm = NewServiceManager()->Connect();
  ASSERT_FALSE(scm);
  EXPECT_TRUE(base::Is(scm.error(), ErrUnavailable));
  EXPECT_NE(scm.error().Text().find("runs on Windows only"), std::string::npos);
}

}  // namespace
}  // namespace hushgate::os
