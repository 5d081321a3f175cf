#include "service/update.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "base/log.h"
#include "selfupdate/selfupdate.h"
#include "winsys/enforce.h"
#include "winsys/update.h"

namespace hushgate::service {
namespace {

base::Duration systemJitter() {
  std::random_device rd;  // the operating system's random source
  const auto max = std::chrono::duration_cast<std::chrono::seconds>(selfupdate::CheckJitter);
  std::uniform_int_distribution<std::int64_t> pick(0, max.count());
  return std::chrono::seconds(pick(rd));
}

}  // namespace

std::string InstallID(base::Time installedAt) {
  const std::int64_t secs = installedAt.UnixSeconds();
  std::int64_t days = secs / 86'400;
  std::int64_t rem = secs % 86'400;
  if (rem < 0) {
    rem += 86'400;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  std::string out =
      fmt::format("|{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), rem / 3600, rem / 60 % 60, rem % 60);
  if (const std::int32_t ns = installedAt.Nanosecond(); ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

Updater::Updater(state::Store& store, UpdaterOptions opts)
    : store_(store), opts_(std::move(opts)), started_(opts_.Clock.Monotonic()) {}

void Updater::Run(const base::Context& ctx) {
  if (!opts_.Clock.Sleep(ctx, selfupdate::FirstCheck)) {
    return;
  }
  while (opts_.Clock.Sleep(ctx, Pass(ctx.Token()))) {
  }
}

base::Duration Updater::Pass(std::stop_token stop) {
  auto s = store_.Load();
  if (!s || !s->Installed) {
    return selfupdate::WaitNotInstalled;
  }
  if (s->Update) {
    confirmIfHealthy(*s);
    return selfupdate::WaitPending;
  }
  if (!tidied_) {
    tidied_ = true;
    if (opts_.Actions.Tidy) {
      opts_.Actions.Tidy();
    }
  }
  if (opts_.Actions.FetchRelease) {
    checkForUpdate(*s, stop);
  }
  const bool stopping = opts_.Stopping && opts_.Stopping();
  if (!stopping && !stop.stop_requested() && opts_.Actions.CheckList) {
    opts_.Actions.CheckList(*s, stop);
  }
  return selfupdate::CheckEvery + (opts_.Jitter ? opts_.Jitter() : systemJitter());
}

void Updater::checkForUpdate(const state::Settings& s, std::stop_token stop) {
  const UpdateActions& act = opts_.Actions;
  const Deadline deadline = std::chrono::steady_clock::now() + selfupdate::CheckDeadline;
  auto doc = act.FetchRelease(stop, deadline);
  if (!doc) {
    base::Logf("update: no release file: {}", doc.error().Text());
    return;
  }
  const release::Keys keys = act.Keys.empty() ? release::PublicKeys() : act.Keys;
  auto m = release::ParseManifest(*doc, keys, opts_.Clock.Now());
  if (!m) {
    base::Logf("update: release file refused: {}", m.error().Text());
    return;
  }
  const release::Installed installed{.Version = opts_.Version,
                                     .ReleaseSeq = s.ReleaseSeq,
                                     .InstallID = InstallID(s.InstalledAt),
                                     .Skipped = s.UpdateSkipped};
  if (!release::Eligible(*m, installed).Take) {
    return;
  }
  base::Logf("update: version {} ({} release) is meant for this PC; downloading", m->Version,
             m->Kind);
  if (base::Status st = act.Download(*m, stop, deadline); !st) {
    base::Logf("update: download failed: {}", st.error().Text());
    return;
  }
  if (base::Status st = act.Apply(*m); !st) {
    base::Logf("update: not applied: {}", st.error().Text());
    return;
  }
  base::Logf("update: version {} is in place; restarting the service", m->Version);
  if (opts_.Restart) {
    opts_.Restart();
  }
}

void Updater::confirmIfHealthy(const state::Settings& s) {
  if (!s.Update || s.Update->Version != opts_.Version) {
    return;  // the service has not restarted onto the new files yet
  }
  if (opts_.Clock.Monotonic() - started_ < selfupdate::ConfirmAfter) {
    return;
  }
  if (s.PausedSince.IsZero() && opts_.Actions.Missing) {
    if (const std::vector<std::string> missing = opts_.Actions.Missing(); !missing.empty()) {
      base::Logf("update: not confirmed yet, still missing: {}", fmt::join(missing, ", "));
      return;
    }
  }
  if (base::Status st = opts_.Actions.Confirm(); !st) {
    base::Logf("update: confirm: {}", st.error().Text());
  }
}

UpdateActions UpdateActionsFor(os::System& sys, const winsys::Paths& paths, state::Store& store,
                               std::function<void(base::Duration)> pause) {
  // Each client is made once; clients are immutable and may serve any number of requests.
  std::shared_ptr<const os::HttpClient> docs(sys.NewHttp(
      selfupdate::ClientOptions(selfupdate::DocumentTimeout, release::MaxDocument + 1)));
  std::shared_ptr<const os::HttpClient> downloads(sys.NewHttp(selfupdate::ClientOptions(
      selfupdate::FileTimeout, static_cast<std::size_t>(release::MaxFileSize) + 1)));
  UpdateActions a;
  a.FetchRelease = [docs](std::stop_token stop, Deadline deadline) {
    return selfupdate::Get(*docs, release::FeedURL(), release::MaxDocument, deadline,
                           std::move(stop));
  };
  a.Download = [&sys, paths, downloads](const release::Manifest& m, std::stop_token stop,
                                        Deadline deadline) {
    return selfupdate::Download(sys.FS, *downloads, m, winsys::UpdateFolders(paths).Staging,
                                deadline, std::move(stop));
  };
  a.Apply = [&sys, paths, &store, pause](const release::Manifest& m) {
    return winsys::ApplyUpdate(sys, paths, store, m, {.Check = {}, .Pause = pause});
  };
  a.Confirm = [&sys, paths, &store] { return winsys::ConfirmUpdate(sys, paths, store); };
  a.Missing = [&sys] { return winsys::Verify(sys); };
  a.Tidy = [&sys, paths] { winsys::TidyUpdateLeftovers(sys, paths); };
  return a;
}

}  // namespace hushgate::service
