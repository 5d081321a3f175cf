#include "os/windows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/process.h"
#include "os/registry.h"
#include "os/resolver.h"
#include "os/runner.h"

namespace hushgate::os {
namespace {

constexpr auto kLimit = std::chrono::seconds(60);

std::string cmdExe() {
  return NewRunner()->SystemDir() + "\\cmd.exe";
}

// Lines without CR and without the blanks cmd's echo keeps before a redirection.
std::string withoutCR(std::string s) {
  std::erase(s, '\r');
  for (auto at = s.find(" \n"); at != std::string::npos; at = s.find(" \n")) {
    s.erase(at, 1);
  }
  return s;
}

TEST(Win32Runner, HiddenChildGivesCombinedOutputInOrderAndItsExitCode) {
  auto runner = NewRunner();
  const std::string args[] = {"/c", "echo one& echo two 1>&2& echo three& exit 3"};
  auto exit = runner->Run(cmdExe(), args, kLimit);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(withoutCR(exit->Output), "one\ntwo\nthree\n");
  EXPECT_EQ(exit->Code, 3);
}

TEST(Win32Runner, ArgumentsWithBlanksAndQuotesArriveWhole) {
  auto runner = NewRunner();
  // cmd.exe /c passes the rest of its line to the command; "echo" prints its raw argument.
  const std::string args[] = {"/c", "echo", "a b"};
  auto exit = runner->Run(cmdExe(), args, kLimit);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(withoutCR(exit->Output), "\"a b\"\n");
}

TEST(Win32Runner, OutputOfConsoleToolsArrivesAsUTF8) {
  const std::string args[] = {"/c", "echo Caf\u00e9 r\u00e9seau"};
  auto exit = NewRunner()->Run(cmdExe(), args, kLimit);
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(withoutCR(exit->Output), "Caf\u00e9 r\u00e9seau\n");
}

// A program started to outlive the caller runs in the System folder, not the caller's current
// folder, which it would otherwise keep in use (a folder in use cannot be deleted).
TEST(Win32Runner, ADetachedStartKeepsNoFolderOfTheCallersInUse) {
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
  const std::wstring here = std::wstring(tmp) + L"hushgate-start-cwd";
  CreateDirectoryW(here.c_str(), nullptr);
  wchar_t before[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(here.c_str()));
  char outPath[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, outPath), 0u);
  const std::string file = std::string(outPath) + "hushgate-start-cwd.txt";
  DeleteFileA(file.c_str());
  const base::Status st = NewRunner()->Start(cmdExe(), "cmd.exe /c cd > \"" + file + "\"");
  SetCurrentDirectoryW(before);
  ASSERT_TRUE(st) << st.error().Text();
  std::string got;
  for (int i = 0; i < 500 && got.empty(); ++i) {
    Sleep(20);
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
      char buf[MAX_PATH * 2] = {};
      got.assign(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
    }
  }
  DeleteFileA(file.c_str());
  RemoveDirectoryW(here.c_str());
  std::string want = NewRunner()->SystemDir();
  std::transform(want.begin(), want.end(), want.begin(), ::tolower);
  std::transform(got.begin(), got.end(), got.begin(), ::tolower);
  EXPECT_EQ(withoutCR(got), want + "\n");
}

TEST(Win32Runner, MissingToolIsNotFound) {
  auto exit =
      NewRunner()->Run(NewRunner()->SystemDir() + "\\hushgate-no-such-tool.exe", {}, kLimit);
  ASSERT_FALSE(exit);
  EXPECT_TRUE(base::Is(exit.error(), ErrNotFound)) << exit.error().Text();
}

// A bare name would be looked up in the program's folder first, where anyone may plant it.
TEST(Win32Runner, BareNamesAreRefused) {
  const std::string args[] = {"/c", "exit 0"};
  auto exit = NewRunner()->Run("cmd.exe", args, kLimit);
  ASSERT_FALSE(exit);
  EXPECT_TRUE(base::Is(exit.error(), ErrNotFound)) << exit.error().Text();
}

// The child of the time-out test: this executable again, asked to sleep.
TEST(Win32RunnerChild, SleepsWhenAsked) {
  if (GetEnvironmentVariableW(L"HUSHGATE_TEST_SLEEP", nullptr, 0) != 0) {
    Sleep(120'000);
  }
}

// A hung tool once blocked its caller for good; past its limit its job is ended.
TEST(Win32Runner, ToolPastItsLimitIsEnded) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(SetEnvironmentVariableW(L"HUSHGATE_TEST_SLEEP", L"1"));
  std::string path;
  for (DWORD i = 0; i < n; ++i) {
    path.push_back(static_cast<char>(self[i]));  // the test folder's path is ASCII
  }
  const std::string args[] = {"--gtest_filter=Win32RunnerChild.SleepsWhenAsked"};
  const auto start = std::chrono::steady_clock::now();
  auto exit = NewRunner()->Run(path, args, std::chrono::seconds(3));
  const auto took = std::chrono::steady_clock::now() - start;
  SetEnvironmentVariableW(L"HUSHGATE_TEST_SLEEP", nullptr);
  ASSERT_FALSE(exit) << exit->Output;
  EXPECT_TRUE(base::Is(exit.error(), ErrTimedOut)) << exit.error().Text();
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(Win32Process, ReadsTheEnvironment) {
  auto proc = NewProcess();
  EXPECT_FALSE(proc->Env("SystemRoot").empty());
  EXPECT_EQ(proc->Env("HUSHGATE_SURELY_UNSET_VARIABLE"), "");
}

TEST(Win32Resolver, FindsLocalhostWithinTheLimit) {
  auto addrs = NewResolver()->Lookup("localhost", std::chrono::seconds(10));
  ASSERT_TRUE(addrs) << addrs.error().Text();
  const bool loopback = std::any_of(addrs->begin(), addrs->end(), [](const std::string& a) {
    return a == "127.0.0.1" || a == "::1";
  });
  EXPECT_TRUE(loopback);
}

TEST(Win32Registry, ListsSubkeysAndValues) {
  auto reg = NewRegistry();
  const std::string root = "SOFTWARE\\HushgateListTest";
  (void)reg->DeleteKey(root);
  ASSERT_TRUE(reg->CreateKey(root + "\\{AAAA-1}"));
  ASSERT_TRUE(reg->CreateKey(root + "\\{BBBB-2}\\Deeper"));
  ASSERT_TRUE(reg->SetString(root, "NameServer", "127.0.0.1,1.1.1.3"));
  ASSERT_TRUE(reg->SetDWord(root, "Count", 7));

  auto keys = reg->ListSubkeys(root);
  ASSERT_TRUE(keys) << keys.error().Text();
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"{AAAA-1}", "{BBBB-2}"}));
  auto values = reg->ListValues(root);
  ASSERT_TRUE(values) << values.error().Text();
  std::sort(values->begin(), values->end());
  EXPECT_EQ(*values, (std::vector<std::string>{"Count", "NameServer"}));
  auto ns = reg->GetString(root, "NameServer");
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, "127.0.0.1,1.1.1.3");

  auto missing = reg->ListSubkeys(root + "\\Missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  EXPECT_TRUE(reg->DeleteKey(root));
}

}  // namespace
}  // namespace hushgate::os
