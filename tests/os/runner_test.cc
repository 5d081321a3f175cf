#include "os/runner.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "os/process.h"
#include "os/registry.h"
#include "os/resolver.h"

namespace hushgate::os {
namespace {

TEST(PosixRunner, CollectsBothStreamsInOrderAndTheExitCode) {
  auto runner = NewRunner();
  const std::string args[] = {"-c", "echo one; echo two 1>&2; echo three; exit 7"};
  auto exit = runner->Run("sh", args);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->Output, "one\ntwo\nthree\n");
  EXPECT_EQ(exit->Code, 7);
}

TEST(PosixRunner, PassesEachArgumentWhole) {
  auto runner = NewRunner();
  const std::string args[] = {"%s|", "a b", "c'd", "e\"f", ""};
  auto exit = runner->Run("printf", args);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->Output, "a b|c'd|e\"f||");
  EXPECT_EQ(exit->Code, 0);
}

TEST(PosixRunner, MissingToolIsNotFound) {
  auto exit = NewRunner()->Run("hushgate-no-such-tool", {});
  ASSERT_FALSE(exit);
  EXPECT_TRUE(base::Is(exit.error(), ErrNotFound)) << exit.error().Text();
}

TEST(PosixProcess, ReadsTheEnvironment) {
  auto proc = NewProcess();
  EXPECT_FALSE(proc->Env("PATH").empty());
  EXPECT_EQ(proc->Env("HUSHGATE_SURELY_UNSET_VARIABLE"), "");
}

TEST(PosixResolver, FindsLocalhost) {
  auto addrs = NewResolver()->Lookup("localhost", std::chrono::seconds(5));
  ASSERT_TRUE(addrs) << addrs.error().Text();
  const bool loopback = std::any_of(addrs->begin(), addrs->end(), [](const std::string& a) {
    return a == "127.0.0.1" || a == "::1";
  });
  EXPECT_TRUE(loopback);
}

TEST(PosixRegistry, EveryCallSaysWindowsOnly) {
  auto reg = NewRegistry();
  auto v = reg->GetString("SOFTWARE\\Hushgate", "x");
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrUnavailable));
  auto list = reg->ListSubkeys("SOFTWARE");
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrUnavailable));
}

}  // namespace
}  // namespace hushgate::os
