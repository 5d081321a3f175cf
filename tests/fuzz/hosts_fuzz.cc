// The hosts-file cleaner (winsys::cleanHostsText), which reads a file that other programs and
// the user may write. The input is split at its first NUL byte: the part before it is the block
// list text, the part after it the hosts file. Checks: what the cleaner keeps are whole lines of
// the input in their order, as many as it did not remove; and no line that Windows would read
// from the result (lines end at LF) still sends a blocked name to an address other than those
// that keep it on this PC or nowhere, and none names a time source of the trusted clock at all.
// The hosts part is also expanded as a DataBasePath value: the result is bounded, and text
// without a "%" comes back unchanged.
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
#include "check.h"
#include "trustedtime/clock.h"
#include "winsys/internal/hosts.h"

namespace {

using namespace hushgate;

// The lines of `text` as Windows reads them, each with its line end.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    out.push_back(text.substr(0, lf == std::string_view::npos ? lf : lf + 1));
    text.remove_prefix(out.back().size());
  }
  return out;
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
  static const std::vector<std::string> sources = trustedtime::DefaultHosts();
  for (std::size_t i = 1; i < f.size(); ++i) {
    std::string name = base::ToLowerASCII(f[i]);
    if (name.ends_with('.')) {
      name.pop_back();
    }
    for (const std::string& host : sources) {
      if (name == host) {
        return true;
      }
    }
  }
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
  const std::string_view listText = nul == std::string_view::npos
                                        ? std::string_view("blocked.test\nexample.com\n")
                                        : in.substr(0, nul);
  const std::string_view hosts = nul == std::string_view::npos ? in : in.substr(nul + 1);
  const blocklist::List list = blocklist::List::Parse(listText);

  const auto [cleaned, removed] = winsys::cleanHostsText(hosts, list);
  // The result is the input's lines (each with its own line end) less the removed ones.
  const auto before = lines(hosts);
  check(removed >= 0 && static_cast<std::size_t>(removed) <= before.size());
  std::size_t pos = 0;
  std::size_t kept = 0;
  for (const std::string_view line : before) {
    if (std::string_view(cleaned).substr(pos).starts_with(line)) {
      pos += line.size();
      ++kept;
    }
  }
  check(pos == cleaned.size() && kept + static_cast<std::size_t>(removed) == before.size());
  for (const std::string_view line : lines(cleaned)) {
    check(!bypasses(line, list));
  }

  // Every name of up to 8 characters is set, to a value as long as the name times 100.
  const auto env = [](std::string_view name) {
    return name.size() <= 8 ? std::string(name.size() * 100, 'v') : std::string();
  };
  const auto expanded = winsys::expandEnv(hosts, env);
  check(!expanded || expanded->size() <= winsys::MaxExpandedPath);
  if (hosts.find('%') == std::string_view::npos && hosts.size() <= winsys::MaxExpandedPath) {
    check(expanded && *expanded == hosts);
  }
  return 0;
}
