#include "winsys/run.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "os/errors.h"
#include "winsys/paths.h"

namespace hushgate::winsys {
namespace {

// The quotation marks that end a PowerShell single-quoted string, in UTF-8.
constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};

}  // namespace

BoundedRunner::BoundedRunner(os::Runner& inner, std::function<base::Duration()> clock,
                             base::Duration budget)
    : inner_(inner), clock_(std::move(clock)), budget_(budget), deadline_(clock_() + budget) {}

base::Result<os::Exit> BoundedRunner::Run(std::string_view tool, std::span<const std::string> args,
                                          base::Duration limit) {
  const base::Duration left = deadline_ - clock_();
  if (left <= base::Duration::zero()) {
    return base::Fail(
        base::WrapAs(base::Error(os::ErrTimedOut),
                     fmt::format("run {}: not started, the {} given to the whole pass are spent",
                                 tool, base::FormatDuration(budget_))));
  }
  return inner_.Run(tool, args, std::min(limit, left));
}

base::Status BoundedRunner::Start(std::string_view tool, std::string_view commandLine) {
  return inner_.Start(tool, commandLine);
}

std::string BoundedRunner::SystemDir() {
  return inner_.SystemDir();
}

os::System withRunner(os::System& sys, os::Runner& run) {
  return os::System{.Run = run,
                    .Reg = sys.Reg,
                    .Proc = sys.Proc,
                    .Resolve = sys.Resolve,
                    .FS = sys.FS,
                    .NewHttp = sys.NewHttp,
                    .Now = sys.Now,
                    .Services = sys.Services};
}

std::string systemTool(os::Runner& runner, std::string_view tool) {
  std::string p = runner.SystemDir();
  for (const std::string& part : base::Split(tool, '\\')) {
    p = JoinPath(p, {part});
  }
  return p;
}

Ran run(os::Runner& runner, std::string_view tool, std::span<const std::string> args,
        base::Duration limit) {
  const std::string_view name = tool.substr(tool.rfind('\\') + 1);
  const auto fail = [&](base::Error cause, std::string_view output) {
    std::string text = fmt::format("{} {}: {}: {}", name, fmt::join(args, " "), cause.Text(),
                                   base::TrimSpace(output));
    return base::Fail(base::WrapAs(std::move(cause), std::move(text)));
  };
  auto exit = runner.Run(systemTool(runner, tool), args, limit);
  if (!exit) {
    return Ran{{}, fail(std::move(exit.error()), {})};
  }
  if (exit->Code != 0) {
    base::Error cause =
        base::WrapAs(base::Error(ErrExitStatus), fmt::format("exit status {}", exit->Code));
    base::Status status = fail(std::move(cause), exit->Output);
    return Ran{std::move(exit->Output), std::move(status)};
  }
  return Ran{std::move(exit->Output), {}};
}

Ran powershell(os::Runner& runner, std::string_view script, base::Duration limit) {
  const std::string args[] = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                              "Bypass",     "-Command",        std::string(script)};
  return run(runner, PowerShellExe, args, limit);
}

Ran netsh(os::Runner& runner, std::span<const std::string> args, base::Duration limit) {
  std::vector<std::string> all = {"advfirewall", "firewall"};
  all.insert(all.end(), args.begin(), args.end());
  return run(runner, NetshExe, all, limit);
}

std::string psq(std::string_view text) {
  std::string out = "'";
  while (!text.empty()) {
    bool quoted = false;
    for (std::string_view q : kQuotes) {
      if (text.starts_with(q)) {
        out.append(q).append(q);
        text.remove_prefix(q.size());
        quoted = true;
        break;
      }
    }
    if (!quoted) {
      out.push_back(text.front());
      text.remove_prefix(1);
    }
  }
  out.push_back('\'');
  return out;
}

std::string psList(std::span<const std::string> items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out += psq(items[i]);
  }
  out.push_back(')');
  return out;
}

}  // namespace hushgate::winsys
