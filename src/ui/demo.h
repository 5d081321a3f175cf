// The demo backend: the real control API inside the window process, on its own loopback
// port, over a settings file in a fresh temporary folder and a clock that can be moved
// forward, so the whole lock cycle can be seen without installing anything. The lock rules,
// site checks and error messages are the service's own.
//
// Thread safety: the API serves on threads of its own; the store serialises its updates; the
// clock offset and the count of simulated sites are guarded by mu_; the statistics counter
// has its own lock. Every operation may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "blocklist/list.h"
#include "blocklist/matcher.h"
#include "http/server.h"
#include "rules/chain.h"
#include "rules/user_set.h"
#include "service/api.h"
#include "service/stats.h"
#include "state/store.h"
#include "ui/app.h"

namespace hushgate::ui {

// Sites blocked at a demo install are dated this far back: past their undo time.
inline constexpr base::Duration DemoSiteAge = std::chrono::minutes(20);

class demoBackend {
 public:
  // The backend on 127.0.0.1:`port`, serving until destroyed. "demo port %d is busy (is
  // another demo window open?): %w" when the port is taken. `list`: the block list text; empty
  // for the embedded one. `installWait`: the pause of Install.
  [[nodiscard]] static base::Result<std::unique_ptr<demoBackend>> New(
      int port, std::string_view list = {}, base::Duration installWait = DemoInstallWait);
  ~demoBackend();
  demoBackend(const demoBackend&) = delete;
  demoBackend& operator=(const demoBackend&) = delete;

  // The demo clock: the PC clock plus the offset.
  [[nodiscard]] base::Time Now();
  void Skip(std::int64_t hours);
  [[nodiscard]] base::Status Install(const InstallOpts& opts);
  void Blocked();
  [[nodiscard]] base::Status Pause();
  [[nodiscard]] base::Status Bypass();

  const std::string& Dir() const { return dir_; }
  // The bound port (the one asked for, or the one picked for port 0).
  int Port() const { return server_->Port(); }
  state::Store& Store() { return *store_; }

 private:
  demoBackend() = default;

  std::string dir_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<service::DayStats> stats_;
  std::mutex mu_;
  base::Duration off_{};  // guarded by mu_
  std::int64_t n_ = 0;    // guarded by mu_
  base::Duration installWait_{};
  blocklist::List list_;
  std::unique_ptr<const blocklist::Matcher> wrapped_;
  std::unique_ptr<rules::UserSet> user_;
  std::unique_ptr<rules::Combined> matcher_;
  std::unique_ptr<service::API> api_;
  // Declared last: stopped first, before the API it routes to goes.
  std::unique_ptr<http::Server> server_;
};

}  // namespace hushgate::ui
