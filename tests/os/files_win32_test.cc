#include "os/windows.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "os/files.h"
#include "support/diskfile/diskfile.h"

namespace hushgate::os {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadAll;

// Reads what an open handle sees from the start.
std::string readHandle(HANDLE h) {
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  std::string out(256, '\0');
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr));
  out.resize(n);
  return out;
}

// wine_get_version is Wine's own export of ntdll.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class FilesWin32 : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::EmptyTestDir("hushgate-files-");
    target_ = dir_ / "state.json";
    tmp_ = dir_ / "state.json.tmp";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  HANDLE openForReading(DWORD share) {
    return CreateFileW(target_.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  std::unique_ptr<Files> files_ = NewFiles();
  fs::path dir_, target_, tmp_;
};

TEST_F(FilesWin32, WritesAndReplacesAFile) {
  ASSERT_TRUE(files_->WriteSynced(target_.string(), "old"));
  ASSERT_TRUE(files_->WriteSynced(tmp_.string(), "new"));
  ASSERT_TRUE(files_->Replace(tmp_.string(), target_.string()));
  EXPECT_EQ(ReadAll(target_), "new");
  EXPECT_FALSE(fs::exists(tmp_));

  auto missing = files_->WriteSynced((dir_ / "no" / "such.json").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().Text();
}

// Whether a move may replace a file that is open depends on the reader's sharing and on the
// Windows version; either way the target is never left half-written, and once the reader is
// gone the move goes through (the settings store retries for that).
TEST_F(FilesWin32, MoveOverAFileOpenForReadingReplacesItWholeOrNotAtAll) {
  struct Case {
    std::string_view name;
    DWORD share;
  };
  constexpr Case cases[] = {
      {"reader shares read and write", FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"reader shares delete too", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files_->WriteSynced(target_.string(), "old"));
    HANDLE reader = openForReading(c.share);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(files_->WriteSynced(tmp_.string(), "new"));
    const base::Status first = files_->Replace(tmp_.string(), target_.string());
    EXPECT_EQ(readHandle(reader), "old");  // the reader keeps what it opened
    if (first) {
      EXPECT_EQ(ReadAll(target_), "new");
      EXPECT_FALSE(fs::exists(tmp_));
      CloseHandle(reader);
      continue;
    }
    EXPECT_TRUE(base::Is(first.error(), ErrAccessDenied) || base::Is(first.error(), ErrInUse))
        << first.error().Text();
    CloseHandle(reader);
    EXPECT_EQ(ReadAll(target_), "old");
    EXPECT_EQ(ReadAll(tmp_), "new");
    const base::Status second = files_->Replace(tmp_.string(), target_.string());
    EXPECT_TRUE(second) << second.error().Text();
    EXPECT_EQ(ReadAll(target_), "new");
  }
}

// Windows refuses to create over a read-only, hidden or system file; cleared, the write goes
// through, and the attributes can be put back.
TEST_F(FilesWin32, AttributesThatBlockARewriteCanBeClearedAndPutBack) {
  struct Case {
    std::string_view name;
    std::uint32_t attrs;
  };
  constexpr Case cases[] = {
      {"read-only", AttrReadOnly},
      {"hidden", AttrHidden},
      {"system", AttrSystem},
      {"all three", AttrReadOnly | AttrHidden | AttrSystem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files_->WriteSynced(target_.string(), "old"));
    ASSERT_TRUE(files_->SetAttributes(target_.string(), c.attrs));
    auto attrs = files_->Attributes(target_.string());
    ASSERT_TRUE(attrs) << attrs.error().Text();
    EXPECT_EQ(*attrs, c.attrs);

    // Windows refuses; Wine 8 writes over such files (read-only is only the Unix file mode,
    // which does not stop root), so there only the round trip is checked.
    if (!underWine()) {
      const base::Status refused = files_->WriteSynced(target_.string(), "new");
      ASSERT_FALSE(refused);
      EXPECT_TRUE(base::Is(refused.error(), ErrAccessDenied)) << refused.error().Text();
      EXPECT_EQ(ReadAll(target_), "old");
    }

    ASSERT_TRUE(files_->SetAttributes(target_.string(), 0));
    const base::Status written = files_->WriteSynced(target_.string(), "new");
    EXPECT_TRUE(written) << written.error().Text();
    EXPECT_EQ(ReadAll(target_), "new");
    ASSERT_TRUE(files_->SetAttributes(target_.string(), c.attrs));
    attrs = files_->Attributes(target_.string());
    ASSERT_TRUE(attrs);
    EXPECT_EQ(*attrs, c.attrs);
    ASSERT_TRUE(files_->SetAttributes(target_.string(), 0));
  }
}

// The lock is a byte-range lock: the file stays open to others (the settings file's readers
// and the data folder's removal), and a second lock waits, then fails with ERROR_LOCK_VIOLATION.
TEST_F(FilesWin32, LockLeavesTheFileOpenToOthersAndRefusesASecondLock) {
  const fs::path f = dir_ / "state.json.lock";
  auto first = files_->Lock(f.string(), std::chrono::milliseconds{0});
  ASSERT_TRUE(first) << first.error().Text();
  HANDLE other = CreateFileW(f.wstring().c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);

  auto second = files_->Lock(f.string(), std::chrono::milliseconds{100});
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrInUse)) << second.error().Text();
  EXPECT_NE(second.error().Text().find("(error 33)"), std::string::npos) << second.error().Text();

  first->reset();
  second = files_->Lock(f.string(), std::chrono::milliseconds{0});
  EXPECT_TRUE(second) << second.error().Text();
}

// The operations a program swap needs, on Windows' own file layer: a running program can be
// renamed aside and a new file put in its name, but not deleted; a file open without delete
// sharing cannot be renamed; a rename never replaces.
TEST_F(FilesWin32, ARunningProgramIsRenamedAsideButNotDeleted) {
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  const fs::path exe = dir_ / "running.exe";
  ASSERT_TRUE(CopyFileW(self, exe.wstring().c_str(), TRUE));
  // A child that runs the copy until told to end: it waits on its standard input, a pipe the
  // test holds (the variable tells it that it is the child).
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = readEnd;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + exe.wstring() + L"\" --gtest_filter=FilesWin32Child.WaitsOnInput";
  SetEnvironmentVariableW(L"HUSHGATE_FILES_CHILD", L"1");
  const BOOL started = CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"HUSHGATE_FILES_CHILD", nullptr);
  ASSERT_TRUE(started);
  CloseHandle(readEnd);
  Sleep(300);

  const std::string aside = (dir_ / "running.exe.old").string();
  const base::Status deleted = files_->Remove(exe.string());
  EXPECT_FALSE(deleted);
  if (!deleted) {
    EXPECT_TRUE(base::Is(deleted.error(), ErrAccessDenied)) << deleted.error().Text();
  }
  const base::Status renamed = files_->Rename(exe.string(), aside);
  EXPECT_TRUE(renamed) << renamed.error().Text();
  ASSERT_TRUE(files_->WriteSynced((dir_ / "running.exe.new").string(), "new program"));
  EXPECT_TRUE(files_->Rename((dir_ / "running.exe.new").string(), exe.string()));
  EXPECT_EQ(ReadAll(exe), "new program");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  CloseHandle(writeEnd);  // the child's read ends: it exits
  WaitForSingleObject(pi.hProcess, 10'000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_TRUE(files_->Remove(aside));
}

TEST_F(FilesWin32, ReadStatListRenameAndRemoveAll) {
  const std::string tree = (dir_ / "update" / "staging").string();
  ASSERT_TRUE(files_->MakeFolders(tree));
  const std::string part = tree + "\\HushgateService.exe.part";
  auto w = files_->Create(part);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write("MZ program"));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(files_->Read(part, 2).value_or(""), "MZ");
  auto info = files_->Stat(part);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Size, 10u);
  EXPECT_TRUE(files_->Stat(tree).value_or(FileInfo{}).Folder);

  // Held open without delete sharing: no rename.
  HANDLE h = CreateFileW(fs::path(part).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string done = tree + "\\HushgateService.exe";
  const base::Status held = files_->Rename(part, done);
  EXPECT_FALSE(held);
  if (!held) {
    EXPECT_TRUE(base::Is(held.error(), ErrInUse)) << held.error().Text();
  }
  CloseHandle(h);
  ASSERT_TRUE(files_->Rename(part, done));
  EXPECT_EQ(files_->Stat(done).value_or(FileInfo{}).Index, info->Index);
  ASSERT_TRUE(files_->WriteSynced(part, "other"));
  const base::Status over = files_->Rename(part, done);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrExists)) << over.error().Text();

  auto names = files_->List(tree);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);
  ASSERT_TRUE(files_->RemoveAll((dir_ / "update").string()));
  EXPECT_FALSE(fs::exists(dir_ / "update"));
  EXPECT_TRUE(files_->RemoveAll((dir_ / "update").string()));
}

// Run by ARunningProgramIsRenamedAsideButNotDeleted as its child: waits until its standard
// input ends. In any other run it ends at once.
TEST(FilesWin32Child, WaitsOnInput) {
  wchar_t flag[4] = {};
  if (GetEnvironmentVariableW(L"HUSHGATE_FILES_CHILD", flag, 4) == 0) {
    return;
  }
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char c = 0;
  DWORD n = 0;
  while (ReadFile(in, &c, 1, &n, nullptr) && n > 0) {
  }
}

}  // namespace
}  // namespace hushgate::os
