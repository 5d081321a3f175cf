#include "rules/encrypted_dns.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace hushgate::rules {
namespace {

// The entries' keys, sorted, with a 1024-bit filter over them: a suffix that is no entry
// mostly costs one bit test.
struct table {
  std::array<std::pair<std::uint64_t, std::string_view>, EncryptedDNSNames.size()> byKey{};
  std::array<std::uint64_t, 16> filter{};

  table() {
    for (std::size_t i = 0; i < EncryptedDNSNames.size(); ++i) {
      const std::uint64_t key = blocklist::Key(EncryptedDNSNames[i]);
      byKey[i] = {key, EncryptedDNSNames[i]};
      filter[(key >> 6) & 15] |= std::uint64_t{1} << (key & 63);
    }
    std::sort(byKey.begin(), byKey.end());
  }

  bool marked(std::uint64_t key) const { return (filter[(key >> 6) & 15] >> (key & 63)) & 1; }
};

const table& entries() {
  static const table t;
  return t;
}

}  // namespace

blocklist::Verdict EncryptedDNS(const blocklist::Suffixes& name) {
  const table& t = entries();
  for (std::size_t i = 0; i < name.Count(); ++i) {
    const std::uint64_t key = name.KeyAt(i);
    if (!t.marked(key)) {
      continue;
    }
    const std::string_view suffix = name.At(i);
    auto it = std::lower_bound(t.byKey.begin(), t.byKey.end(), key,
                               [](const auto& e, std::uint64_t k) { return e.first < k; });
    for (; it != t.byKey.end() && it->first == key; ++it) {
      if (it->second == suffix) {
        return blocklist::Verdict::Hit(suffix);
      }
    }
  }
  return {};
}

}  // namespace hushgate::rules
