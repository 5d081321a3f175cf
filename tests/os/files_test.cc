#include "os/files.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "support/diskfile/diskfile.h"

namespace hushgate::os {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadAll;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::EmptyTestDir("hushgate-files-");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Files> files_ = NewFiles();
  fs::path dir_;
};

TEST_F(FilesTest, WriteTruncatesAndReplaceSwapsWholeFiles) {
  const fs::path target = dir_ / "state.json";
  const fs::path tmp = dir_ / "state.json.tmp";
  ASSERT_TRUE(files_->WriteSynced(target.string(), "a much longer old content"));
  ASSERT_TRUE(files_->WriteSynced(tmp.string(), "longer"));
  ASSERT_TRUE(files_->WriteSynced(tmp.string(), "new"));  // truncated, not overlaid
  EXPECT_EQ(ReadAll(tmp), "new");

  std::ifstream reader(target, std::ios::binary);  // open readers keep the old file
  ASSERT_TRUE(files_->Replace(tmp.string(), target.string()));
  EXPECT_EQ(ReadAll(target), "new");
  EXPECT_FALSE(fs::exists(tmp));
  std::string old{std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()};
  EXPECT_EQ(old, "a much longer old content");
}

TEST_F(FilesTest, FailuresNameTheObjectAndTheirKind) {
  struct Case {
    std::string_view name;
    std::function<base::Status()> op;
    const base::Fixed* kind;
  };
  const Case cases[] = {
      {"write into a missing folder",
       [&] { return files_->WriteSynced((dir_ / "no" / "f").string(), "x"); }, &ErrNotFound},
      {"move of a missing file",
       [&] { return files_->Replace((dir_ / "gone").string(), (dir_ / "f").string()); },
       &ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status st = c.op();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), *c.kind)) << st.error().Text();
    EXPECT_NE(st.error().Text().find(dir_.string()), std::string::npos);
  }
}

TEST_F(FilesTest, ReadsStreamsListsAndRemovesWithinTheFolderTree) {
  const std::string tree = (dir_ / "update" / "staging").string();
  ASSERT_TRUE(files_->MakeFolders(tree));
  ASSERT_TRUE(files_->MakeFolders(tree));  // already there
  const std::string part = tree + "/HushgateService.exe.part";
  auto w = files_->Create(part);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write("MZ"));
  ASSERT_TRUE((*w)->Write(" program"));
  ASSERT_TRUE((*w)->Close());

  auto all = files_->Read(part);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "MZ program");
  EXPECT_EQ(files_->Read(part, 3).value_or(""), "MZ ");

  auto info = files_->Stat(part);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->Folder);
  EXPECT_EQ(info->Size, 10u);
  EXPECT_TRUE(files_->Stat(tree).value_or(FileInfo{}).Folder);

  // A rename keeps the file's identity and never replaces.
  const std::string done = tree + "/HushgateService.exe";
  ASSERT_TRUE(files_->Rename(part, done));
  auto moved = files_->Stat(done);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Index, info->Index);
  EXPECT_EQ(moved->Volume, info->Volume);
  ASSERT_TRUE(files_->WriteSynced(part, "other"));
  const base::Status over = files_->Rename(part, done);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrExists)) << over.error().Text();
  EXPECT_EQ(files_->Read(done).value_or(""), "MZ program");

  auto names = files_->List(tree);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"HushgateService.exe", "HushgateService.exe.part"}));

  ASSERT_TRUE(files_->Remove(part));
  const base::Status notEmpty = files_->Remove((dir_ / "update").string());
  EXPECT_FALSE(notEmpty);
  ASSERT_TRUE(files_->RemoveAll((dir_ / "update").string()));
  EXPECT_FALSE(fs::exists(dir_ / "update"));
  EXPECT_TRUE(files_->RemoveAll((dir_ / "update").string()));  // gone already
}

TEST_F(FilesTest, NewOperationsReportTheirKind) {
  ASSERT_TRUE(files_->WriteSynced((dir_ / "file").string(), "x"));
  struct Case {
    std::string_view name;
    std::function<base::Status()> op;
    const base::Fixed* kind;
  };
  const auto status = [](auto r) -> base::Status {
    if (!r) {
      return std::unexpected(std::move(r.error()));
    }
    return {};
  };
  const Case cases[] = {
      {"read of a missing file", [&] { return status(files_->Read((dir_ / "gone").string())); },
       &ErrNotFound},
      {"read of a folder", [&] { return status(files_->Read(dir_.string())); }, &ErrAccessDenied},
      {"stat of a missing file", [&] { return status(files_->Stat((dir_ / "gone").string())); },
       &ErrNotFound},
      {"delete of a missing file", [&] { return files_->Remove((dir_ / "gone").string()); },
       &ErrNotFound},
      {"list of a missing folder", [&] { return status(files_->List((dir_ / "gone").string())); },
       &ErrNotFound},
      {"rename of a missing file",
       [&] { return files_->Rename((dir_ / "gone").string(), (dir_ / "to").string()); },
       &ErrNotFound},
      {"folder where a file is", [&] { return files_->MakeFolders((dir_ / "file").string()); },
       &ErrExists},
      {"create in a missing folder",
       [&] { return status(files_->Create((dir_ / "no" / "f").string())); }, &ErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status st = c.op();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), *c.kind)) << st.error().Text();
    EXPECT_NE(st.error().Text().find(dir_.string()), std::string::npos);
  }
}

TEST_F(FilesTest, ReadOnlyIsTheOwnersWriteBit) {
  const fs::path f = dir_ / "hosts";
  ASSERT_TRUE(files_->WriteSynced(f.string(), "x"));
  auto attrs = files_->Attributes(f.string());
  ASSERT_TRUE(attrs) << attrs.error().Text();
  EXPECT_EQ(*attrs, 0u);

  ASSERT_TRUE(files_->SetAttributes(f.string(), AttrReadOnly | AttrHidden));
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::owner_write, fs::perms::none);
  attrs = files_->Attributes(f.string());
  ASSERT_TRUE(attrs);
  EXPECT_EQ(*attrs, AttrReadOnly);  // no hidden or system on POSIX

  ASSERT_TRUE(files_->SetAttributes(f.string(), 0));
  EXPECT_NE(fs::status(f).permissions() & fs::perms::owner_write, fs::perms::none);

  auto missing = files_->Attributes((dir_ / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

TEST_F(FilesTest, LockIsExclusiveUntilReleasedAndWaitsOnlyAsLongAsAsked) {
  const std::string f = (dir_ / "state.json.lock").string();
  auto first = files_->Lock(f, std::chrono::milliseconds{0});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(fs::exists(f));

  // A second lock of the file contends even in the same process.
  const auto t0 = std::chrono::steady_clock::now();
  auto second = files_->Lock(f, std::chrono::milliseconds{100});
  ASSERT_FALSE(second);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds{100});
  EXPECT_TRUE(base::Is(second.error(), ErrInUse)) << second.error().Text();
  EXPECT_NE(second.error().Text().find(f), std::string::npos);

  // Released while the other waits: the waiter gets it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    first->reset();
  });
  second = files_->Lock(f, std::chrono::seconds{30});
  release.join();
  EXPECT_TRUE(second) << second.error().Text();

  auto missing = files_->Lock((dir_ / "no" / "x.lock").string(), std::chrono::seconds{1});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

}  // namespace
}  // namespace hushgate::os
