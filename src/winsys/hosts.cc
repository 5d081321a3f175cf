#include "winsys/hosts.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "os/errors.h"
#include "trustedtime/clock.h"
#include "winsys/internal/hosts.h"

namespace hushgate::winsys {
namespace {

// Addresses that send a name nowhere, or to this PC: such lines block rather than bypass.
constexpr std::string_view kKeptAddresses[] = {"0.0.0.0", "127.0.0.1", "::1", "::"};

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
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
      out.emplace_back(line.substr(start, i - start));
    }
  }
  return out;
}

// A line naming one of these sends the trusted clock's requests somewhere, even to this PC
// (where a program of the user's can answer with any date): whatever its address, it goes.
const std::vector<std::string>& timeSources() {
  static const std::vector<std::string> hosts = trustedtime::DefaultHosts();
  return hosts;
}

bool namesTimeSource(std::string name) {
  name = base::ToLowerASCII(name);
  if (name.ends_with('.')) {
    name.pop_back();
  }
  for (const std::string& host : timeSources()) {
    if (name == host) {
      return true;
    }
  }
  return false;
}

bool removes(std::string_view line, const blocklist::Matcher& m) {
  const auto f = fields(line.substr(0, line.find('#')));
  if (f.size() < 2) {
    return false;
  }
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (namesTimeSource(f[i])) {
      return true;
    }
  }
  for (std::string_view keep : kKeptAddresses) {
    if (f[0] == keep) {
      return false;
    }
  }
  for (std::size_t i = 1; i < f.size(); ++i) {
    if (m.Match(base::ToLowerASCII(f[i])).Blocked()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> expandEnv(std::string_view text,
                                     const std::function<std::string(std::string_view)>& env) {
  std::string out;
  while (!text.empty()) {
    const std::size_t open = text.find('%');
    const std::size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text);
      break;
    }
    out.append(text.substr(0, open));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const std::string value = name.empty() ? std::string() : env(name);
    if (value.empty()) {
      // Not a variable: its "%" and name stay, and the closing "%" may open the next one.
      out.append(text.substr(open, close - open));
      text.remove_prefix(close);
    } else {
      out.append(value);
      text.remove_prefix(close + 1);
    }
    if (out.size() > MaxExpandedPath) {
      return std::nullopt;
    }
  }
  if (out.size() > MaxExpandedPath) {
    return std::nullopt;
  }
  return out;
}

std::string hostsPath(os::System& sys) {
  const auto env = [&sys](std::string_view name) { return sys.Proc.Env(name); };
  if (auto folder = sys.Reg.GetString(TcpipParameters, DataBasePath); folder && !folder->empty()) {
    if (auto expanded = expandEnv(*folder, env); expanded && !expanded->empty()) {
      return JoinPath(*expanded, {"hosts"});
    }
  }
  std::string root = sys.Proc.Env("SystemRoot");
  if (root.empty()) {
    root = "C:\\Windows";
  }
  return JoinPath(root, {"System32", "drivers", "etc", "hosts"});
}

// Each line keeps its own ending: Windows reads a bare LF as a line end in a CR LF file too, so
// a line is whatever runs up to the next LF.
std::pair<std::string, int> cleanHostsText(std::string_view text, const blocklist::Matcher& m) {
  std::string out;
  out.reserve(text.size());
  int removed = 0;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    const std::size_t len = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(0, len);
    if (removes(line, m)) {
      ++removed;
    } else {
      out.append(line);
    }
    text.remove_prefix(len);
  }
  return {std::move(out), removed};
}

base::Result<int> CleanHosts(os::System& sys, const Paths& paths, const HostsOptions& opts) {
  if (opts.Matcher == nullptr) {
    return 0;
  }
  const std::string path = hostsPath(sys);
  auto read = sys.FS.Read(path);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  const std::string original = std::move(*read);
  auto [cleaned, removed] = cleanHostsText(original, *opts.Matcher);
  if (removed == 0) {
    return 0;
  }
  const std::string backup = JoinPath(paths.DataDir, {"hosts.original"});
  if (auto there = sys.FS.Stat(backup); !there && base::Is(there.error(), os::ErrNotFound)) {
    (void)sys.FS.WriteSynced(backup, original);  // best effort; the cleaning matters more
  }
  // Windows refuses to rewrite a read-only, hidden or system file (a way to keep a bypass line
  // in place): clear those attributes for the write and put them back after.
  auto attrs = sys.FS.Attributes(path);
  const std::uint32_t held = attrs ? *attrs & os::AttrBlockingWrite : 0;
  if (held != 0) {
    if (base::Status cleared = sys.FS.SetAttributes(path, 0); !cleared) {
      return base::Fail(base::Wrap(std::move(cleared.error()), "clean hosts file"));
    }
  }
  const auto putBack = [&] {
    if (held != 0) {
      (void)sys.FS.SetAttributes(path, held);  // the cleaning is what counts; it is done
    }
  };
  base::Status last;
  for (int attempt = 1; attempt <= HostsWriteAttempts; ++attempt) {
    last = sys.FS.WriteSynced(path, cleaned);
    if (last) {
      putBack();
      return removed;
    }
    if (attempt < HostsWriteAttempts) {
      if (opts.Sleep) {
        opts.Sleep(HostsWritePause);
      } else {
        base::Pause(HostsWritePause);
      }
    }
  }
  putBack();
  return base::Fail(base::Wrap(std::move(last.error()), "clean hosts file"));
}

}  // namespace hushgate::winsys
