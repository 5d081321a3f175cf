#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "os/errors.h"
#include "winsys/internal/upstream.h"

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

bool removes(std::string_view line, const blocklist::Matcher& m) {
  const auto f = fields(line.substr(0, line.find('#')));
  if (f.size() < 2) {
    return false;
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

std::string hostsPath(os::Process& proc) {
  std::string root = proc.Env("SystemRoot");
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
  const std::string path = hostsPath(sys.Proc);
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
        std::this_thread::sleep_for(HostsWritePause);
      }
    }
  }
  putBack();
  return base::Fail(base::Wrap(std::move(last.error()), "clean hosts file"));
}

}  // namespace hushgate::winsys
