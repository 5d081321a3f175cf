// The control API: the only way into the running service, a small HTTP/1.1 JSON interface on
// the loopback address. It reports the status, carries the lock commands (partner-password
// unlock, cancel, extend, removal), records removal attempts and manages the user's own site
// blocks. It keeps no state of its own: every request loads or updates the settings.
//
// Thread safety: requests run on two lanes of the API's own. The changing routes (lock
// commands, removal, removal-attempt recording, adding and undoing blocks) run one at a time on
// the change lane, at most MaxQueuedChanges waiting (further ones get 503 at once); `mu_`
// serialises them also against direct callers, and inside it the settings store's update lock
// is taken, never the other way round. Status, site check and block list run on the read lane,
// so they never wait behind a change or a wrong partner password's pause.
//
// Lifetimes: the store, the matcher and the user set must outlive the API. Stop every HTTP
// server routed to the API before destroying it; its destructor cuts short the waits of its
// requests and threads (a wrong password's pause, the removal's delay), finishes the requests
// on its lanes and joins the removal and change-notification threads it started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "blocklist/matcher.h"
#include "http/server.h"
#include "rules/user_set.h"
#include "service/status.h"
#include "state/store.h"

namespace hushgate::service {

// At most this many bytes of a request body are read; a longer body does not decode.
inline constexpr std::size_t MaxBody = 4096;
// Bodies longer than this are refused by the HTTP server itself (413) rather than buffered.
inline constexpr std::size_t MaxAccepted = std::size_t{64} << 10;
// Changing requests waiting for the change lane; more are answered 503 at once, so that a
// queue of partner-password guesses cannot hold every connection of the server.
inline constexpr int MaxQueuedChanges = 16;
// Pause between answering a removal and performing it, so that the answer reaches the client.
inline constexpr base::Duration RemoveDelay = std::chrono::milliseconds(300);

// The pause after wrong partner passwords doubles with each one in a row, from FailDelay up to
// this: past ten in a row every guess costs a quarter of an hour, so a list of a thousand words
// takes ten days and a six-digit code decades, while the partner who mistypes twice waits
// seconds. Kept in the signed settings, so a restart does not shorten it.
inline constexpr base::Duration MaxPasswordPause = std::chrono::minutes(15);
// The pause after the `run`-th wrong password in a row (run >= 1): first * 2^(run-1), at most
// MaxPasswordPause.
[[nodiscard]] base::Duration PasswordPause(base::Duration first, std::int64_t run);
// A partner password sent before the pause of the last wrong one ended is not checked:
// code service.password_pause with `until` (RFC 3339, UTC, whole seconds).
[[nodiscard]] base::Error PasswordPauseError(base::Time until);

inline constexpr base::Fixed ErrWaitingTime{
    "service.waiting_time",
    "Waiting for the internet time. Connect to the internet and try again in a minute."};
inline constexpr base::Fixed ErrRemoving{"service.removing", "Hushgate is already being removed."};
inline constexpr base::Fixed ErrNotAddress{"site.not_address", "not a website address"};
inline constexpr base::Fixed ErrTooLate{
    "site.too_late", "It is too late to undo this one. Blocks you added stay, on purpose."};
inline constexpr base::Fixed ErrNotListed{"site.not_listed", "That site is not on your list."};

struct APIOptions {
  // Borrowed; must outlive the API.
  state::Store* Store = nullptr;
  // The trusted time (its seed before synchronisation); empty: the PC clock.
  std::function<base::Time()> Now;
  // Whether the trusted time is known; empty: always.
  std::function<bool()> TimeOK;
  // Removes protection and ends the service; called on a thread of the API's own.
  std::function<base::Status()> Remove;
  // Number of blocked domains (block list plus overlay); empty: 0.
  std::function<std::int64_t()> Blocked;
  // Today's count of distinct blocked sites; empty: left out of the status.
  std::function<std::int64_t()> Today;
  // Pause after a wrong partner password, inside the change lock; also the first step of the
  // growing pause of PasswordPause.
  base::Duration FailDelay = std::chrono::seconds(1);
  // The port the Host header must name.
  int Port = APIPort;
  // Borrowed; for site checks. May be null (nothing is blocked already).
  const blocklist::Matcher* Matcher = nullptr;
  // Borrowed; kept in step with the stored user blocks. May be null.
  rules::UserSet* User = nullptr;
  std::vector<std::string> Critical;
  std::vector<std::string> Popular;
  // Called on a thread of the API's own after the user blocks changed; may be empty.
  std::function<void()> OnChange;
  // After a performed removal further removals are refused (the service ends). False: the API
  // takes removals again once Remove has returned (the window's demo, which goes on after
  // a removal and may be locked and removed again).
  bool RemoveOnce = true;
};

class API {
 public:
  // `opts.Store` must be set.
  explicit API(APIOptions opts);
  // Waits for the removal and change-notification threads still running.
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Routes for an http::Server: the guard, then each path on its lane.
  [[nodiscard]] http::Router Router();
  // The API's server limits: bodies up to MaxAccepted, refusals as JSON errors.
  [[nodiscard]] static http::Limits Limits();

  // The status computed from `s` at the API's current time.
  [[nodiscard]] StatusRecord StatusOf(const state::Settings& s) const;

 private:
  using Req = http::Request;
  using Res = http::Response;
  struct lanes;

  bool guard(const Req& req, Res& res) const;
  bool noTime(Res& res) const;
  base::Time now() const;

  void handleStatus(const Req& req, Res& res);
  // Runs `command` on settings that have a lock, inside one settings update; the caller holds
  // mu_.
  void mutate(const Req& req, Res& res,
              const std::function<base::Status(state::Settings&, const nlohmann::json&)>& command);
  void handleRequestRemoval(const Req& req, Res& res);
  void handleCancelRemoval(const Req& req, Res& res);
  void handleExtend(const Req& req, Res& res);
  void handleRemove(const Req& req, Res& res);
  void handleNoteUninstall(const Req& req, Res& res);
  void handleCheck(const Req& req, Res& res);
  void handleAddBlock(const Req& req, Res& res);
  void handleUndoBlock(const Req& req, Res& res);
  void handleMyBlocks(const Req& req, Res& res);

  // Runs OnChange (the DNS cache flush) on its own thread after the user's sites changed.
  void userBlocksChanged();
  // Runs `fn` on a thread owned by the API; finished threads are joined on the next call.
  void spawn(std::function<void()> fn);

  const APIOptions opts_;
  // What the requests and the API's threads wait on; cancelled when the API goes.
  base::Context cancel_;
  std::unique_ptr<lanes> lanes_;
  std::atomic<int> queuedChanges_{0};
  // Set once a removal has been answered; the service ends after it, so it is reset only
  // without RemoveOnce.
  bool removing_ = false;  // guarded by mu_
  std::mutex mu_;          // the change lock; taken before the store's update lock

  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::list<task> tasks_;  // guarded by tasksMu_
};

}  // namespace hushgate::service
