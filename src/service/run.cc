#include "service/run.h"

#include <filesystem>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/version.h"
#include "service/log.h"
#include "trustedtime/clock.h"
#include "winsys/adapters.h"
#include "winsys/enforce.h"
#include "winsys/entries.h"
#include "winsys/health.h"
#include "winsys/hosts.h"
#include "winsys/paths.h"
#include "winsys/rescue.h"
#include "winsys/store.h"
#include "winsys/teardown.h"
#include "winsys/upstream.h"
#include "winsys/watchdog.h"

namespace hushgate::service {

void handler::push(event e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  cv_.notify_one();
}

void handler::Control(os::ServiceControl c) {
  switch (c) {
    case os::ServiceControl::Stop:
    case os::ServiceControl::Shutdown:
      push(event::Stop);
      return;
    case os::ServiceControl::Interrogate:
      push(event::Interrogate);
      return;
    default:
      return;  // ignored
  }
}

std::uint32_t handler::Execute(std::span<const std::string>, os::ServiceReporter& reporter) {
  reporter.Report(os::ServiceState::StartPending);
  if (base::Status st = core_.Start(); !st) {
    base::Logf("start failed: {}", st.error().Text());
    core_.Stop();
    return 1;
  }
  core_.OnDone([this] { push(event::Done); });
  reporter.Report(os::ServiceState::Running);
  for (;;) {
    event e;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !events_.empty(); });
      e = events_.front();
      events_.pop_front();
    }
    switch (e) {
      case event::Stop:
        reporter.Report(os::ServiceState::StopPending);
        core_.Stop();
        return 0;
      case event::Done:
        reporter.Report(os::ServiceState::StopPending);
        core_.Stop();
        return core_.ExitCode();
      case event::Interrogate:
        reporter.Report(os::ServiceState::Running);
        break;
      case event::Other:
        break;
    }
  }
}

namespace {

// A HEAD request over the system's HTTP client that returns the "Date" header.
trustedtime::HeadDate headDate(os::System& sys) {
  os::HttpOptions opts;
  opts.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(trustedtime::SourceTimeout);
  opts.Redirect = os::Redirects::Keep;
  std::shared_ptr<const os::HttpClient> client(sys.NewHttp(opts));
  return [client](const std::string& address, std::stop_token stop,
                  std::chrono::steady_clock::time_point deadline)
             -> base::Result<std::optional<std::string>> {
    os::HttpRequest req;
    req.Method = "HEAD";
    req.URL = address;
    req.Deadline = deadline;
    auto res = client->Do(req, stop);
    if (!res) {
      return std::unexpected(std::move(res.error()));
    }
    if (auto date = res->Header("Date")) {
      return std::string(*date);
    }
    return std::nullopt;
  };
}

// What needs Windows and is missing here is reported once instead of failing the start.
void reportUnavailable(os::System& sys) {
  if (!os::HasServiceManager()) {
    base::Log(
        "service: no service manager here; running in the foreground (SIGINT or SIGTERM "
        "stops)");
  }
  if (auto st = sys.Reg.OpenKey("SOFTWARE"); !st && base::Is(st.error(), os::ErrUnavailable)) {
    base::Logf("service: registry vault: {}; the settings file is kept unsigned",
               st.error().Text());
  }
}

}  // namespace

base::Status RunService(os::System& sys, const Listen& addrs) {
  const winsys::Paths paths = winsys::DefaultPaths(sys.Proc);
  if (auto st = setupLog(paths.LogPath); !st) {
    base::Log(st.error().Text());
  }
  reportUnavailable(sys);
  auto store = winsys::NewStore(paths, sys);

  if (auto s = store->Get().Load(); s && s->Dev) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::u8path(paths.DataDir) / SimulateCrashFile, ec)) {
      return base::Fail(base::Error("simulated crash (simulate-service-crash exists)"));
    }
  }

  // The adapter passes of this process: enforcement and the resume after a pause share them.
  winsys::DNSPasses passes;
  winsys::ProbeTargets probes;
  probes.Filter = addrs.DNSv4;
  Core core(
      store->Get(),
      CoreOptions{
          .DataDir = paths.DataDir,
          .Addrs = addrs,
          .Teardown =
              [&sys, &paths, &store] {
                return winsys::Teardown(sys, paths, store->Get(), {.KeepProgram = true});
              },
          .Upstreams = [](const state::Settings& s) { return winsys::UpstreamAddrs(s); },
          .FlushDNSCache = [&sys] { winsys::FlushDNSCache(sys); },
          .TakeWatchdogPause = [&sys, &paths] { return winsys::TakeWatchdogPause(sys, paths); },
          .TakeRescueNote = [&sys, &paths] { return winsys::TakeRescueNote(sys.FS, paths); },
          .ClockSources = trustedtime::DefaultSources([&sys] { return headDate(sys); }),
          .Now = sys.Now,
          .Enforce =
              [&sys, &paths, &store, &passes](bool full, const blocklist::Matcher& matcher) {
                return winsys::Enforce({sys, paths, passes, {.Matcher = &matcher, .Sleep = {}}, {}},
                                       store->Get(), {.Full = full});
              },
          .BeforeSync = [&sys, &paths, &store](const blocklist::Matcher& matcher) -> base::Status {
            int removed = 0;
            base::Status st = store->Get().Update([&](state::Settings& s) -> base::Status {
              if (!s.Installed) {
                return {};
              }
              auto n = winsys::CleanHosts(sys, paths, {.Matcher = &matcher, .Sleep = {}});
              if (!n) {
                return base::Fail(n.error());
              }
              removed = *n;
              if (removed > 0) {
                winsys::noteTamper(s, winsys::TamperHostsFile, sys.Now());
              }
              return {};
            });
            if (removed > 0) {
              winsys::FlushDNSCache(sys);  // names the old lines resolved may be cached
            }
            return st;
          },
          .CheckHealth =
              [probes](const state::Settings& s) { return winsys::CheckHealth(s, probes); },
          .PauseDNS = [&sys](const state::Settings& s) { return winsys::PauseDNS(sys, s); },
          .ForceFullPass = [&sys, &passes] { winsys::ForceFullPass(sys, passes); },
          .RefreshWatchdogTask = [&sys, &paths] { return winsys::RefreshWatchdogTask(sys, paths); },
          .ResolveName =
              [&sys](std::string_view name, std::chrono::milliseconds timeout) {
                return sys.Resolve.Lookup(name, timeout);
              },
          .WriteLeaseNote =
              [&sys](std::string_view text) {
                return sys.FS.WriteSynced(std::string(LeaseNotePath), text);
              },
          .FS = &sys.FS,
          .NewHttp = sys.NewHttp,
          .Update = UpdateActionsFor(sys, paths, store->Get()),
          .Version = std::string(base::Version()),
      });
  handler h(core);
  auto code = os::RunServiceDispatcher(winsys::ServiceName, h);
  if (!code) {
    base::Logf("service: {}", code.error().Text());
    return std::unexpected(std::move(code.error()));
  }
  if (*code != 0 && !os::HasServiceManager()) {
    return base::Fail(base::Errorf("service stopped with exit code {}", *code));
  }
  return {};
}

}  // namespace hushgate::service
