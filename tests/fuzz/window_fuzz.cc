// What the window reads from files that the user (or anyone with their rights) can write: the
// kept-sites file and the elevated run's result file. The input is split at its first NUL
// byte: the part before it is the kept-sites text, the part after it a result file. Checks:
// the sites are at most 500, each non-empty, without white space at its ends or a line feed,
// and appear in the text in that order; merged with themselves they stay as many or fewer,
// lower case, without repeats. A result counts as success only for "OK" between white space;
// anything else is an error whose text the result file held.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "ui/app.h"
#include "ui/elevate.h"
#include "ui/saved.h"

namespace {

using namespace hushgate;

bool blank(char c) {
  return base::IsSpace(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view saved = in.substr(0, nul);
  const std::string_view result = nul == std::string_view::npos ? "" : in.substr(nul + 1);

  const std::vector<std::string> sites = ui::ParseSaved(saved);
  check(sites.size() <= ui::MaxSaved);
  std::size_t at = 0;
  for (const std::string& s : sites) {
    check(!s.empty() && !blank(s.front()) && !blank(s.back()));
    check(s.find('\n') == std::string::npos);
    const std::size_t found = saved.find(s, at);
    check(found != std::string_view::npos);
    at = found + s.size();
  }
  const std::vector<std::string> merged = ui::MergeSaved(sites, sites);
  check(merged.size() <= sites.size());
  std::set<std::string> seen;
  for (const std::string& s : merged) {
    check(s == base::ToLowerASCII(s) && seen.insert(s).second);
  }

  const base::Error cancelled(ui::ErrInstallCancelled);
  const base::Status st = ui::ResultOutcome(std::string(result), cancelled);
  const std::string_view core = base::TrimSpace(result);
  if (st) {
    check(core == "OK");
  } else if (result.size() <= ui::MaxResultFile) {
    check(st.error().Text() == std::string(core) || core.empty());
  }
  return 0;
}
