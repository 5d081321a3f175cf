#include "winsys/internal/files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "fakewin/pc.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

TEST(Sha256File, MissingIsEmptyAndEmptyFileHasTheZeroByteDigest) {
  fakewin::PC pc;
  EXPECT_EQ(sha256File(pc.System().FS, (pc.Root() / "missing").string()), "");
  pc.WriteFile(pc.Root() / "empty", "");
  EXPECT_EQ(sha256File(pc.System().FS, (pc.Root() / "empty").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  pc.WriteFile(pc.Root() / "abc", "abc");
  EXPECT_EQ(sha256File(pc.System().FS, (pc.Root() / "abc").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A folder where a file is expected once threw out of the read.
TEST(Sha256File, AFolderIsUnreadableAndCannotBeCopied) {
  fakewin::PC pc;
  const fs::path dir = pc.Root() / "HushgateService.exe";
  fs::create_directories(dir);
  EXPECT_EQ(sha256File(pc.System().FS, dir.string()), "");
  EXPECT_FALSE(copyFile(pc.System().FS, dir.string(), (pc.Root() / "copy.exe").string()));
}

TEST(CopyFile, OntoItselfIsUntouchedAndAMissingTargetIsCreated) {
  fakewin::PC pc;
  const std::string src = (pc.Root() / "a.exe").string();
  pc.WriteFile(src, "program");
  ASSERT_TRUE(copyFile(pc.System().FS, src, src));
  EXPECT_EQ(pc.ReadFile(src), "program");
  // The same file by another name is the same file too.
  ASSERT_TRUE(copyFile(pc.System().FS, src, (pc.Root() / "." / "a.exe").string()));
  EXPECT_EQ(pc.ReadFile(src), "program");

  const std::string dst = (pc.Root() / "b.exe").string();
  ASSERT_TRUE(copyFile(pc.System().FS, src, dst));
  EXPECT_EQ(pc.ReadFile(dst), "program");
  pc.WriteFile(dst, "a much longer old content");
  ASSERT_TRUE(copyFile(pc.System().FS, src, dst));
  EXPECT_EQ(pc.ReadFile(dst), "program");

  EXPECT_FALSE(copyFile(pc.System().FS, (pc.Root() / "missing").string(), dst));
  EXPECT_FALSE(copyFile(pc.System().FS, src, (pc.Root() / "no" / "folder" / "c.exe").string()));
  const std::string deep = (pc.Root() / "no" / "folder" / "c.exe").string();
  ASSERT_TRUE(copyInto(pc.System().FS, src, deep));
  EXPECT_EQ(pc.ReadFile(deep), "program");
}

TEST(SameFile, TellsMissingTargetFromErrors) {
  fakewin::PC pc;
  const std::string a = (pc.Root() / "a").string();
  pc.WriteFile(a, "x");
  pc.WriteFile(pc.Root() / "b", "x");
  EXPECT_EQ(sameFile(pc.System().FS, a, a).value_or(Same::No), Same::Yes);
  EXPECT_EQ(sameFile(pc.System().FS, a, (pc.Root() / "b").string()).value_or(Same::Yes), Same::No);
  EXPECT_EQ(sameFile(pc.System().FS, a, (pc.Root() / "missing").string()).value_or(Same::Yes),
            Same::No);
  EXPECT_FALSE(sameFile(pc.System().FS, (pc.Root() / "missing").string(), a));
}

TEST(SameList, OrderCounts) {
  const std::vector<std::string> ab = {"a", "b"}, ba = {"b", "a"}, a = {"a"};
  EXPECT_TRUE(sameList(ab, ab));
  EXPECT_FALSE(sameList(ab, ba));
  EXPECT_FALSE(sameList(ab, a));
  EXPECT_TRUE(sameList({}, {}));
}

TEST(LockDownFiles, ClosesDataFolderThenProgramFolder) {
  fakewin::PC pc;
  const Paths p = DefaultPaths(pc.System().Proc);
  fs::create_directories(p.InstallDir);
  fs::create_directories(p.DataDir);
  ASSERT_TRUE(lockDownFiles(pc.System(), p, false));
  using Args = std::vector<std::string>;
  EXPECT_EQ(pc.CommandsOf("icacls"),
            (std::vector<Args>{
                {p.InstallDir, "/reset", "/t", "/c", "/q"},
                {p.DataDir, "/reset", "/t", "/c", "/q"},
                {p.DataDir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F"},
                {p.InstallDir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r",
                 "*S-1-5-32-545:(OI)(CI)RX", "/grant:r", "*S-1-5-32-544:(OI)(CI)RX"},
            }));

  pc.ClearCommands();
  ASSERT_TRUE(lockDownFiles(pc.System(), p, true));
  const auto dev = pc.CommandsOf("icacls");
  ASSERT_EQ(dev.size(), 4u);
  EXPECT_EQ(dev[2].back(), "*S-1-5-32-544:(OI)(CI)F");
  EXPECT_EQ(dev[3].back(), "*S-1-5-32-544:(OI)(CI)F");
}

TEST(LockDownFiles, MissingProgramFolderSkipsItsResetAndFailsAtTheLastStep) {
  fakewin::PC pc;
  const Paths p = DefaultPaths(pc.System().Proc);
  fs::create_directories(p.DataDir);
  auto st = lockDownFiles(pc.System(), p, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("icacls.exe " + p.InstallDir + " /inheritance:r"));
  EXPECT_NE(st.error().Text().find("The system cannot find the file specified."),
            std::string::npos);
  const auto calls = pc.CommandsOf("icacls");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0][0], p.DataDir);
  EXPECT_EQ(calls[0][1], "/reset");
}

}  // namespace
}  // namespace hushgate::winsys
