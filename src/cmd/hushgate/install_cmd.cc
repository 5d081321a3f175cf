#include "cmd/hushgate/install_cmd.h"

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cmd/hushgate/commands.h"
#include "cmd/hushgate/elevation.h"
#include "msg/msg.h"
#include "winsys/admin.h"

namespace hushgate::cmd {
namespace {

namespace fs = std::filesystem;

fs::path u8path(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

// Reads the options file and deletes it whatever happened: it may hold the partner password
// in clear.
base::Result<std::string> takeFile(const std::string& path) {
  std::string bytes;
  bool ok = false;
  {
    std::ifstream in(u8path(path), std::ios::binary);
    if (in) {
      char buf[16 * 1024];
      while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.append(buf, static_cast<std::size_t>(in.gcount()));
      }
      ok = !in.bad();
    }
  }
  std::error_code ec;
  fs::remove(u8path(path), ec);
  if (!ok) {
    return base::Fail(base::Errorf("read options file {}: cannot be read", path));
  }
  return bytes;
}

// The options file's members over the options. Test builds also take "termMinutes" and
// "dev"; a release build reads them and leaves them unused.
base::Status applyConfig(std::string_view text, winsys::InstallOptions& o, bool testBuild) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(
        base::WrapAs(base::Error(base::ErrBadJSON), "decode options file: not a JSON object"));
  }
  std::int64_t termMinutes = 0;
  bool dev = false;
  std::vector<std::string> sites;
  for (const base::Status& st : {
           base::ReadMember(j, "termDays", o.Lock.TermDays),
           base::ReadMember(j, "partnerPassword", o.Lock.PartnerPassword),
           base::ReadMember(j, "delayHours", o.Lock.DelayHours),
           base::ReadMember(j, "termMinutes", termMinutes),
           base::ReadMember(j, "dev", dev),
           base::ReadMember(j, "sites", sites),
       }) {
    if (!st) {
      return std::unexpected(base::Wrap(st.error(), "decode options file"));
    }
  }
  o.Sites = std::move(sites);
  if (testBuild) {
    o.Lock.TermMinutes = termMinutes;
    o.Dev = dev;
  }
  return {};
}

}  // namespace

void addDevFlags(base::OptionSet& set, winsys::InstallOptions& o, bool testBuild) {
  if (!testBuild) {
    return;
  }
  set.Bool(o.Dev, "dev", false, "(test) development install: no lock, service not hardened");
  set.Int(o.Lock.TermMinutes, "term-minutes", 0, "(test) lock term in minutes");
  set.Int(o.Lock.DelayMinutes, "delay-minutes", 0, "(test) cool-down in minutes");
  set.Int(o.Lock.WindowMinutes, "window-minutes", 0, "(test) removal window in minutes");
  set.Int(o.LeaseMinutes, "lease-minutes", 0, "(test) remove protection after this many minutes");
  set.Bool(o.SimulateAV, "simulate-av", false, "(test) act as if Windows Defender flagged us");
}

base::Status cmdInstall(os::System& sys, std::span<const std::string> args,
                        const InstallCommandEnv& env) {
  winsys::InstallOptions o;
  bool elevated = false;
  std::string config;
  std::string result;
  base::OptionSet set("install", base::OptionSet::OnError::Return);
  set.Int(o.Lock.TermDays, "term-days", 0, "lock: removal is impossible for this many days");
  set.String(o.Lock.PartnerPassword, "partner-password", "",
             "lock: password held by a partner, needed to remove");
  set.Int(o.Lock.DelayHours, "delay-hours", 0,
          "lock: cool-down between entering the partner password and the lock opening");
  set.Bool(elevated, "elevated", false, "(internal)");
  set.String(config, "config", "",
             "(internal) read the options from this JSON file, then delete it");
  set.String(result, "result", "", "(internal) write OK or the error text to this file when done");
  addDevFlags(set, o, env.IsTestBuild);
  if (auto rest = set.Parse(args); !rest) {
    return std::unexpected(std::move(rest.error()));
  }

  // Not elevated: the elevated copy reads the options file itself (reading it here would
  // delete it before that copy could). A file left unread (the prompt declined) is deleted.
  if (!winsys::IsAdmin(sys)) {
    std::fputs("Asking Windows for administrator rights...\n", env.Out);
    std::fflush(env.Out);
    std::vector<std::string> again = {"install"};
    again.insert(again.end(), args.begin(), args.end());
    again.emplace_back("-elevated");
    base::Status st = relaunchElevated(sys, again);
    if (!config.empty()) {
      std::error_code ec;
      fs::remove(u8path(config), ec);
    }
    return st;
  }

  if (!config.empty()) {
    auto text = takeFile(config);
    if (!text) {
      return std::unexpected(std::move(text.error()));
    }
    if (base::Status st = applyConfig(*text, o, env.IsTestBuild); !st) {
      return st;
    }
  }

  winsys::InstallHooks hooks = env.Hooks;
  hooks.IsTestBuild = env.IsTestBuild;
  const base::Status done = winsys::Install(
      sys, o,
      [&env](std::string_view line) {
        std::fprintf(env.Out, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(env.Out);
      },
      hooks);

  base::Status out = done;
  if (!result.empty()) {
    if (base::Status w = writeResultFile(sys, result, done); !w && done) {
      out = std::unexpected(base::Wrap(w.error(), "write result file"));
    }
  }
  if (!out) {
    if (elevated) {
      pause(env.Out, env.In);
    }
    return out;
  }
  std::fputs("\nInstalled. Your DNS now goes through the filter.\n", env.Out);
  if (elevated) {
    pause(env.Out, env.In);
  }
  return {};
}

base::Status CmdInstall(std::span<const std::string> args) {
  os::Host host;
  return cmdInstall(host.Sys(), args);
}

}  // namespace hushgate::cmd
