// Reading a file on the real disk whole, for tests that check what the code under test wrote.
// Header only: the Windows build has no support libraries.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace hushgate::testsupport {

// The bytes of the file at `p`, or "" when it cannot be opened.
inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace hushgate::testsupport
