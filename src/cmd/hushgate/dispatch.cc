#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "base/version.h"
#include "cmd/hushgate/commands.h"

namespace hushgate::cmd {

const char* const UsageText =
    "Hushgate - adult-content blocker (Windows)\n"
    "\n"
    "  HushgateService install [-term-days N] [-partner-password PW] [-delay-hours H]\n"
    "  HushgateService remove-files     take the program off again (only while it is not turned "
    "on)\n"
    "  HushgateService uninstall        ask the running service to remove the app (the lock "
    "rules apply)\n"
    "  HushgateService status           show lock status\n"
    "  HushgateService dev-dns          run only the DNS filter on test ports (changes no system "
    "settings)\n"
    "\n"
    "  (internal) HushgateService service | HushgateService watchdog\n";

namespace {

using Command = base::Status (*)(std::span<const std::string> args);

base::Status selfTest(std::span<const std::string>) {
  std::printf("%s\n", base::SelfTestLine().c_str());
  return {};
}

struct Entry {
  std::string_view name;
  Command run;
};

constexpr Entry commands[] = {
    {"install", CmdInstall},     {"remove-files", CmdRemoveFiles},
    {"uninstall", CmdUninstall}, {"status", CmdStatus},
    {"dev-dns", DevDNS},         {"selftest", selfTest},
    {"service", CmdService},     {"watchdog", CmdWatchdog},
};

int usage() {
  std::fputs(UsageText, stderr);
  return 2;
}

}  // namespace

int Dispatch(std::span<const std::string> args) {
  if (args.empty()) {
    return usage();
  }
  for (const Entry& e : commands) {
    if (e.name != args[0]) {
      continue;
    }
    const base::Status st = e.run(args.subspan(1));
    std::fflush(stdout);
    if (!st) {
      std::fprintf(stderr, "error: %s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}

}  // namespace hushgate::cmd
