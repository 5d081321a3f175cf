#include "tempstore/tempstore.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace hushgate::testsupport {

std::filesystem::path FreshDir(std::string_view prefix) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(getpid()) + "-" +
                                   testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::unique_ptr<state::Store> NewFileStore(const std::filesystem::path& dir, os::Files& files) {
  state::Disk disk;
  disk.WriteSynced = [&files](const std::string& p, std::string_view b) {
    return files.WriteSynced(p, b);
  };
  disk.Replace = [&files](const std::string& from, const std::string& to) {
    return files.Replace(from, to);
  };
  disk.Lock = [&files](const std::string& path, base::Duration wait) {
    return files.Lock(path, wait);
  };
  return std::make_unique<state::Store>(
      (dir / "state.json").string(),
      state::StoreOptions{.Vault = nullptr, .Disk = std::move(disk), .Sleep = {}, .Now = {}});
}

}  // namespace hushgate::testsupport
