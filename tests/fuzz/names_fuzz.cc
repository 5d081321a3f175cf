// Names as the filter and the control API see them: blocklist::Normalize, Suffixes, List::Match
// and the whole matcher chain (built-in list with the keyword rules, list additions, the user's
// sites). The input is split at its first NUL byte: the part before it is listed on every
// matcher, the part after it is asked. Checks: both Normalize forms agree and never grow a
// name; Suffixes are the name's dot-separated tails in order, with their Keys; a verdict's
// entry is a tail of the asked name; a listed name is blocked on every path to it, and the
// chain agrees with its parts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "blocklist/list.h"
#include "blocklist/name.h"
#include "check.h"
#include "rules/chain.h"
#include "rules/keywords.h"
#include "rules/user_set.h"

namespace {

using namespace hushgate;

void checkSuffixes(std::string_view n) {
  const blocklist::Suffixes s(n);
  if (n.empty() || n.size() > blocklist::MaxName) {
    check(s.Count() == 0);
    return;
  }
  // A suffix starts at the name and after every dot that a label other than "." follows.
  std::size_t starts = 1;
  for (std::size_t i = 0; i + 1 < n.size(); ++i) {
    starts += n[i] == '.' && n[i + 1] != '.' ? 1 : 0;
  }
  check(s.Count() == starts && s.Count() <= blocklist::MaxName / 2 + 1);
  check(s.At(0) == n);
  for (std::size_t i = 0; i < s.Count(); ++i) {
    check(n.ends_with(s.At(i)) && !s.At(i).empty());
    check(i == 0 || (s.At(i).size() < s.At(i - 1).size() && s.At(i)[0] != '.' &&
                     n[n.size() - s.At(i).size() - 1] == '.'));
    check(s.KeyAt(i) == blocklist::Key(s.At(i)));
    check(s.HashAt(i) == blocklist::Hash(s.At(i)));
  }
}

// A blocking verdict names a tail of the normalized name.
void checkEntry(const blocklist::Verdict& v, std::string_view normalized) {
  if (!v.Blocked()) {
    check(v.Entry().empty());
    return;
  }
  check(!v.Entry().empty() && normalized.ends_with(v.Entry()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view listed = in.substr(0, nul);
  const std::string_view asked = nul == std::string_view::npos ? listed : in.substr(nul + 1);

  blocklist::NameBuffer buf;
  const std::string_view n = blocklist::Normalize(asked, buf);
  const std::string full = blocklist::Normalize(asked);
  const std::string_view trimmed = base::TrimSpace(asked);
  check(full.size() <= trimmed.size());
  if (trimmed.size() <= blocklist::MaxName) {
    check(n == full);
  } else {
    check(n.empty());
  }
  check(std::none_of(full.begin(), full.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  checkSuffixes(n);

  const std::string key = blocklist::Normalize(listed);
  std::vector<std::string> names;
  if (!key.empty()) {
    names.push_back(key);
  }
  const blocklist::List list = blocklist::List::FromNames(names);
  blocklist::List added;
  added.Add(names);
  const rules::UserSet user(names);
  const auto base = rules::Wrap(list);
  const rules::Combined chain(*base, user, &added);

  const blocklist::Verdict byList = list.Match(asked);
  const blocklist::Verdict byAdded = added.Match(asked);
  const blocklist::Verdict byUser = user.Match(n);
  const blocklist::Verdict byWords = rules::Name(asked);
  const blocklist::Verdict byChain = chain.Match(asked);
  for (const auto* v : {&byList, &byAdded, &byUser, &byWords, &byChain}) {
    checkEntry(*v, n);
  }
  check(byList.Blocked() == byAdded.Blocked());
  check(byChain.Blocked() == (byList.Blocked() || byWords.Blocked() || byUser.Blocked()));
  check(rules::NormalizedName(n).Blocked() == byWords.Blocked());

  // The listed name itself, and any name under it, is blocked by each matcher.
  // (Normalize drops only one final dot: "a.." lists "a.", which is asked as "a".)
  // A name with an empty label is found as itself only: the walk of a longer name starts no
  // suffix at an empty label.
  if (!key.empty() && key.size() <= blocklist::MaxName && blocklist::Normalize(key) == key &&
      key.front() != '.' && key.find("..") == std::string::npos) {
    check(list.Match(key).Blocked() && added.Match(key).Blocked() && user.Match(key).Blocked() &&
          chain.Match(key).Blocked());
    const std::string sub = "sub." + key;
    if (sub.size() <= blocklist::MaxName) {
      check(list.Blocked(sub) && user.Match(sub).Blocked() && chain.Match(sub).Blocked());
    }
  }
  return 0;
}
