/*
 * Runs real shell tools through the POSIX runner and checks their output, exit code and error
 * kind, and that what they started does not outlive the run. For that the shell reports the PID of
 * its background child, through a file or its output, and the test polls it with ended(). Short
 * checks of the environment, the resolver and the registry follow.
 */
#include "os/runner.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "os/process.h"
#include "os/registry.h"
#include "os/resolver.h"

namespace hushgate::os {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);

// The process has ended (gone, or a zombie nobody reaped yet), waiting up to 5 s for it.
bool ended(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    // Signal 0 sends nothing; it only tests whether the PID can be signalled.
    if (::kill(pid, 0) != 0) {
      return true;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the last ')', since the name in parentheses may itself hold blanks
    // or ')'. In "123 (sleep) Z 1" the ')' is at 10 and the letter at 12.
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 2, 1) == "Z") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

pid_t readPid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(PosixRunner, CollectsBothStreamsInOrderAndTheExitCode) {
  auto runner = NewRunner();
  const std::string args[] = {"-c", "echo one; echo two 1>&2; echo three; exit 7"};
  auto exit = runner->Run("sh", args, kLimit);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->Output, "one\ntwo\nthree\n");
  EXPECT_EQ(exit->Code, 7);
}

TEST(PosixRunner, PassesEachArgumentWhole) {
  auto runner = NewRunner();
  // printf repeats its format for each argument left, so the empty last one still shows, as a lone
  // '|'.
  const std::string args[] = {"%s|", "a b", "c'd", "e\"f", ""};
  auto exit = runner->Run("printf", args, kLimit);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->Output, "a b|c'd|e\"f||");
  EXPECT_EQ(exit->Code, 0);
}

TEST(PosixRunner, MissingToolIsNotFound) {
  auto exit = NewRunner()->Run("hushgate-no-such-tool", {}, kLimit);
  ASSERT_FALSE(exit);
  EXPECT_TRUE(base::Is(exit.error(), ErrNotFound)) << exit.error().Text();
}

// A hung tool once blocked its caller for good. Past its limit the tool is ended together with
// what it started.
TEST(PosixRunner, ToolPastItsLimitIsEndedWithEverythingItStarted) {
  const auto pidFile = std::filesystem::temp_directory_path() /
                       ("hushgate-runner-" + std::to_string(::getpid()) + ".pid");
  // The background sleep also holds the shell's output open, so ending only the shell would leave
  // a process and an open stream behind. The second sleep keeps the shell itself alive past the
  // 300 ms.
  const std::string args[] = {"-c", "sleep 60 & echo $! > '" + pidFile.string() + "'; sleep 60"};
  const auto start = std::chrono::steady_clock::now();
  auto exit = NewRunner()->Run("sh", args, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(exit);
  EXPECT_TRUE(base::Is(exit.error(), ErrTimedOut)) << exit.error().Text();
  EXPECT_LT(took, std::chrono::seconds(10));
  const pid_t child = readPid(pidFile);
  std::filesystem::remove(pidFile);
  // PID 0 means the file gave no number; kill(0, 0) would then probe this process's own group, so
  // the test must stop here.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ended(child));
}

TEST(PosixRunner, WhatAToolLeavesRunningEndsWithTheRun) {
  // The sleep's streams go to /dev/null, so it does not hold the output open after the shell has
  // printed the PID and left.
  const std::string args[] = {"-c", "sleep 60 >/dev/null 2>&1 & echo $!"};
  auto exit = NewRunner()->Run("sh", args, kLimit);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(exit->Code, 0);
  const pid_t left = static_cast<pid_t>(std::stol(exit->Output));
  ASSERT_GT(left, 0);
  EXPECT_TRUE(ended(left));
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
