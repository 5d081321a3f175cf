// Files on the real disk for tests: a fresh folder per test, and a file read whole to check
// what the code under test wrote. Header only: the Windows build has no support libraries.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace hushgate::testsupport {

// An empty folder under the temporary folder named `prefix` and the running test's name.
inline std::filesystem::path EmptyTestDir(std::string_view prefix) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (std::string(prefix) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The bytes of the file at `p`, or "" when it cannot be opened.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace hushgate::testsupport
