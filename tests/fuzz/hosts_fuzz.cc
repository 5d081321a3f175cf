// The hosts-file cleaner (winsys::cleanHostsText), which reads a file that other programs and
// the user may write. The input is split at its first NUL byte: the part before it is the block
// list text, the part after it the hosts file. Checks: what the cleaner keeps are whole lines of
// the input in their order, as many as it did not remove; and no line that Windows would read
// from the result (lines end at LF) still sends a blocked name to an address other than those
// that keep it on this PC or nowhere.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "blocklist/list.h"
#include "winsys/internal/upstream.h"

namespace {

using namespace hushgate;

// Stops the run, naming the invariant that failed, so that libFuzzer keeps the input.
void check(bool ok, std::source_location at = std::source_location::current()) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed at %s:%u\n", at.file_name(), at.line());
    std::abort();
  }
}

std::vector<std::string_view> split(std::string_view text, std::string_view eol) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto pos = text.find(eol);
    out.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(pos + eol.size());
  }
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::IsSpace(line[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !base::IsSpace(line[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

// Whether a hosts line, as Windows reads it, maps a name `m` blocks somewhere that bypasses
// the filter.
bool bypasses(std::string_view line, const blocklist::Matcher& m) {
  const auto f = fields(line.substr(0, line.find('#')));
  if (f.size() < 2 || f[0] == "0.0.0.0" || f[0] == "127.0.0.1" || f[0] == "::1" || f[0] == "::") {
    return false;
  }
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (m.Match(base::ToLowerASCII(f[i])).Blocked()) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view listText =
      nul == std::string_view::npos ? std::string_view("blocked.test\nexample.com\n")
                                    : in.substr(0, nul);
  const std::string_view hosts = nul == std::string_view::npos ? in : in.substr(nul + 1);
  const blocklist::List list = blocklist::List::Parse(listText);

  const auto [cleaned, removed] = winsys::cleanHostsText(hosts, list);
  const std::string_view eol = hosts.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const auto before = split(hosts, eol);
  check(removed >= 0 && static_cast<std::size_t>(removed) <= before.size());
  if (static_cast<std::size_t>(removed) < before.size()) {
    // The kept lines are input lines, in order, joined by the input's line end.
    const auto after = split(cleaned, eol);
    check(after.size() + static_cast<std::size_t>(removed) == before.size());
    std::size_t j = 0;
    for (const std::string_view line : after) {
      while (j < before.size() && before[j] != line) {
        ++j;
      }
      check(j < before.size());
      ++j;
    }
  } else {
    check(cleaned.empty());
  }
  for (const std::string_view line : split(cleaned, "\n")) {
    check(!bypasses(line, list));
  }
  return 0;
}
