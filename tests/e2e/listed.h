// Names on the block list that the service program embeds, for tests of the running program.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>

namespace hushgate::e2e::fixture {

// The two-label domain number `nth` (from 0) of the list the program embeds.
inline std::string ListedDomain(int nth = 0) {
  std::ifstream in(HUSHGATE_BLOCKLIST_PATH);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#' && std::count(line.begin(), line.end(), '.') == 1 &&
        nth-- == 0) {
      return line;
    }
  }
  return "";
}

}  // namespace hushgate::e2e::fixture
