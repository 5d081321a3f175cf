#include "ui/demo.h"

#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "lock/lock.h"
#include "os/files.h"
#include "userblock/listbuild.h"
#include "userblock/userblock.h"
#include "winsys/install.h"

namespace hushgate::ui {
namespace {

// A new folder "hushgate-demo<random>" in the system's temporary folder.
base::Result<std::string> makeTempDir() {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return base::Fail(base::Errorf("demo: no temporary folder: {}", ec.message()));
  }
  std::random_device rd;
  for (int i = 0; i < 16; ++i) {
    const std::filesystem::path dir = root / fmt::format("hushgate-demo{:08x}{:08x}", rd(), rd());
    if (std::filesystem::create_directory(dir, ec) && !ec) {
      return dir.string();
    }
  }
  return base::Fail(base::Errorf("demo: cannot create a folder in {}: {}", root.string(),
                                 ec ? ec.message() : "name taken"));
}

}  // namespace

base::Result<std::unique_ptr<demoBackend>> demoBackend::New(int port, std::string_view list,
                                                            base::Duration installWait) {
  // The port first: a second demo fails before it makes a folder.
  auto server = http::Server::Listen(fmt::format("127.0.0.1:{}", port), service::API::Limits());
  if (!server) {
    return base::Fail(base::WrapAs(
        server.error(), fmt::format("demo port {} is busy (is another demo window open?): {}", port,
                                    server.error().Text())));
  }

  std::unique_ptr<demoBackend> d(new demoBackend());
  d->installWait_ = installWait;
  auto dir = makeTempDir();
  if (!dir) {
    return base::Fail(dir.error());
  }
  d->dir_ = std::move(*dir);

  // Without a vault the settings file is plain JSON.
  state::StoreOptions so;
  so.Disk.WriteSynced = [fs = std::shared_ptr<os::Files>(os::NewFiles())](const std::string& path,
                                                                          std::string_view bytes) {
    return fs->WriteSynced(path, bytes);
  };
  so.Disk.Replace = [fs = std::shared_ptr<os::Files>(os::NewFiles())](const std::string& from,
                                                                      const std::string& to) {
    return fs->Replace(from, to);
  };
  d->store_ = std::make_unique<state::Store>(
      (std::filesystem::path(d->dir_) / "state.json").string(), std::move(so));

  demoBackend* self = d.get();
  d->stats_ = std::make_unique<service::DayStats>([self] { return self->Now(); });

  d->list_ = blocklist::List::Parse(list.empty() ? blocklist::Embedded() : list);
  d->user_ = rules::NewUserSet(std::span<const std::string>{});
  d->wrapped_ = rules::Wrap(d->list_);
  d->matcher_ = std::make_unique<rules::Combined>(*d->wrapped_, *d->user_, nullptr);

  d->api_ = std::make_unique<service::API>(service::APIOptions{
      .Store = d->store_.get(),
      .Now = [self] { return self->Now(); },
      .TimeOK = {},
      .Remove =
          [self] {
            return self->store_->Update([self](state::Settings& s) -> base::Status {
              for (const state::UserBlock& b : s.UserBlocks) {
                self->user_->Remove(b.Domain);
              }
              s = state::Settings{};
              return {};
            });
          },
      .Blocked = [self] { return static_cast<std::int64_t>(self->list_.Len()); },
      .Today = [self] { return self->stats_->Today().Count; },
      .FailDelay = std::chrono::seconds(1),
      .Port = (*server)->Port(),
      .Matcher = d->matcher_.get(),
      .User = d->user_.get(),
      .Critical = userblock::listbuild::Critical(),
      .Popular = userblock::listbuild::Popular(),
      .OnChange = {},
      .RemoveOnce = false,
  });
  d->server_ = std::move(*server);
  d->server_->Serve(d->api_->Router());
  return d;
}

demoBackend::~demoBackend() {
  if (server_) {
    server_->Stop();
  }
}

base::Time demoBackend::Now() {
  std::lock_guard lock(mu_);
  return base::Now().Add(off_);
}

void demoBackend::Skip(std::int64_t hours) {
  std::lock_guard lock(mu_);
  off_ += std::chrono::hours(hours);
}

base::Status demoBackend::Install(const InstallOpts& opts) {
  base::Pause(installWait_);
  const base::Time now = Now();
  const std::vector<std::string> critical = userblock::listbuild::Critical();
  const std::vector<std::string> popular = userblock::listbuild::Popular();
  std::vector<std::string> sites;
  std::optional<base::Error> lockErr;
  base::Status st = store_->Update([&](state::Settings& s) -> base::Status {
    // As the real installer: a running lock is never replaced.
    if (s.Installed) {
      return base::Fail(winsys::ErrAlreadyInstalled);
    }
    // A fresh install: the sites of an earlier one are no longer blocked.
    for (const state::UserBlock& b : s.UserBlocks) {
      user_->Remove(b.Domain);
    }
    sites = userblock::Clean(opts.Sites, matcher_.get(), critical, popular);
    s = state::Settings{};
    s.Installed = true;
    s.InstalledAt = now;
    s.Dev = opts.Dev;
    for (const std::string& d : sites) {
      s.UserBlocks.push_back(state::UserBlock{.Domain = d, .At = now.Add(-DemoSiteAge)});
    }
    if (!opts.Dev) {
      auto l = lock::New(lock::Config{.TermDays = opts.TermDays,
                                      .PartnerPassword = opts.PartnerPassword,
                                      .DelayHours = opts.DelayHours,
                                      .TermMinutes = opts.TermMinutes},
                         now);
      if (!l) {
        // The settings go back to empty; the lock's error is the answer.
        lockErr = l.error();
        sites.clear();
        s = state::Settings{};
        return {};
      }
      s.Lock = std::move(*l);
    }
    return {};
  });
  if (!st) {
    return st;
  }
  if (lockErr) {
    return base::Fail(std::move(*lockErr));
  }
  for (const std::string& d : sites) {
    user_->Add(d);
  }
  return {};
}

void demoBackend::Blocked() {
  std::string name;
  {
    std::lock_guard lock(mu_);
    ++n_;
    name = fmt::format("demo-site-{}.example", n_);
  }
  stats_->Hit(name);
}

base::Status demoBackend::Pause() {
  const base::Time now = Now();
  return store_->Update([now](state::Settings& s) -> base::Status {
    if (s.PausedSince.IsZero()) {
      s.PausedSince = now;
      ++s.PauseCount;
    } else {
      s.PausedSince = base::Time{};
    }
    return {};
  });
}

base::Status demoBackend::Bypass() {
  const base::Time now = Now();
  return store_->Update([now](state::Settings& s) -> base::Status {
    ++s.BypassCount;
    s.LastBypassAt = now;
    return {};
  });
}

}  // namespace hushgate::ui
