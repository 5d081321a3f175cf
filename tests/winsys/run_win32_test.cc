#include <gtest/gtest.h>

#include "os/runner.h"
#include "winsys/run.h"

namespace hushgate::winsys {
namespace {

TEST(RunWin32, NonZeroExitGivesToolArgumentsCauseAndTrimmedOutput) {
  auto runner = os::NewRunner();
  const std::string args[] = {"/c", "echo   it went wrong  & exit 5"};
  Ran r = run(*runner, "cmd.exe", args, ToolLimit);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.Status.error(), ErrExitStatus));
  EXPECT_EQ(r.Status.error().Text(),
            "cmd.exe /c echo   it went wrong  & exit 5: exit status 5: it went wrong");
  EXPECT_NE(r.Output.find("it went wrong  \r\n"), std::string::npos) << r.Output;
}

}  // namespace
}  // namespace hushgate::winsys
