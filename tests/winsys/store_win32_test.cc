#include "os/windows.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "os/files.h"
#include "state/store.h"

namespace hushgate::winsys {
namespace {

namespace fs = std::filesystem;

// A settings save while another process reads the file (without delete sharing, as the C
// runtime opens files): the replacing move is refused until the reader closes, and the
// store's retries carry the save through.
TEST(StoreWin32, SaveWaitsOutAReaderThroughItsRetries) {
  const fs::path dir = fs::temp_directory_path() / "hushgate-store-win32";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "state.json";
  auto files = os::NewFiles();
  int pauses = 0;
  HANDLE reader = INVALID_HANDLE_VALUE;
  state::Store store(
      path.string(),
      state::StoreOptions{
          .Vault = nullptr,
          .Disk = {.WriteSynced = [&](const std::string& p,
                                      std::string_view b) { return files->WriteSynced(p, b); },
                   .Replace = [&](const std::string& from,
                                  const std::string& to) { return files->Replace(from, to); },
                   .Read = {},
                   .Lock = {}},
          .Sleep =
              [&](base::Duration) {
                if (++pauses == 2 && reader != INVALID_HANDLE_VALUE) {
                  CloseHandle(reader);
                  reader = INVALID_HANDLE_VALUE;
                }
              },
          .Now = {}});
  state::Settings s;
  s.BlockedToday = 1;
  ASSERT_TRUE(store.Save(s));
  ASSERT_EQ(pauses, 0);

  reader = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  s.BlockedToday = 2;
  const base::Status saved = store.Save(s);
  if (reader != INVALID_HANDLE_VALUE) {
    CloseHandle(reader);
  }
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(pauses, 2);  // refused twice, then through once the reader closed
  auto loaded = store.Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->BlockedToday, 2);
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace hushgate::winsys
