#include "cmd/hushgate/elevation.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/options.h"
#include "cmd/hushgate/commands.h"
#include "msg/msg.h"
#include "winsys/admin.h"
#include "winsys/paths.h"
#include "winsys/teardown.h"

namespace hushgate::cmd {

base::Status relaunchElevated(os::System& sys, std::span<const std::string> args) {
  auto code = sys.Proc.RunElevated(args);
  if (!code) {
    return std::unexpected(std::move(code.error()));
  }
  if (*code != 0) {
    return base::Fail(base::Errorf("the elevated {} ended with exit status {}",
                                   args.empty() ? std::string() : args.front(), *code));
  }
  return {};
}

void pause(std::FILE* out, std::FILE* in) {
  std::fputs("\nPress Enter to close this window...", out);
  std::fflush(out);
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
  }
}

base::Status writeResultFile(os::System& sys, const std::string& path, const base::Status& result) {
  const std::string text = result ? std::string("OK") : msg::WireText(result.error());
  const std::string tmp = path + ".tmp";
  base::Status st = sys.FS.WriteSynced(tmp, text);
  if (st) {
    st = sys.FS.Replace(tmp, path);
  }
  if (!st) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(std::u8string(tmp.begin(), tmp.end())), ec);
  }
  return st;
}

base::Status cmdProgram(os::System& sys, std::string_view name, const AdminOperation& op,
                        std::span<const std::string> args, const ConsoleEnv& env) {
  bool elevated = false;
  std::string result;
  base::OptionSet set(std::string(name), base::OptionSet::OnError::Return);
  set.Bool(elevated, "elevated", false, "(internal)");
  set.String(result, "result", "", "(internal) write OK or the error text to this file when done");
  if (auto rest = set.Parse(args); !rest) {
    return std::unexpected(std::move(rest.error()));
  }

  if (!winsys::IsAdmin(sys)) {
    std::fputs("Asking Windows for administrator rights...\n", env.Out);
    std::fflush(env.Out);
    std::vector<std::string> again = {std::string(name)};
    again.insert(again.end(), args.begin(), args.end());
    again.emplace_back("-elevated");
    // The elevated copy runs in its own window and reports there (or in the result file);
    // this one ends at once.
    return sys.Proc.StartElevated(again);
  }

  base::Status done = op([&env](std::string_view line) {
    std::fprintf(env.Out, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(env.Out);
  });
  if (!result.empty()) {
    if (base::Status w = writeResultFile(sys, result, done); !w && done) {
      done = std::unexpected(base::Wrap(w.error(), "write result file"));
    }
    if (name == "remove-files") {
      const std::u8string dir = std::filesystem::path(std::u8string(result.begin(), result.end()))
                                    .parent_path()
                                    .u8string();
      winsys::RemoveSetupFolderLater(sys, std::string(dir.begin(), dir.end()));
    }
  } else if (elevated) {
    pause(env.Out, env.In);
  }
  return done;
}

base::Status cmdRemoveFiles(os::System& sys, std::span<const std::string> args,
                            const ConsoleEnv& env) {
  const winsys::Paths paths = winsys::DefaultPaths(sys.Proc);
  return cmdProgram(
      sys, "remove-files",
      [&](const std::function<void(std::string_view)>& logf) {
        return winsys::RemoveProgram(sys, paths, logf);
      },
      args, env);
}

base::Status CmdRemoveFiles(std::span<const std::string> args) {
  os::Host host;
  return cmdRemoveFiles(host.Sys(), args);
}

}  // namespace hushgate::cmd
