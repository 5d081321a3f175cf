// The service's side of the program update: the update loop with its timing, the check for a
// release (fetch, verify, decide, download, apply, restart), and the confirmation once the
// restarted program has shown for long enough that protection is complete. What it does to
// the system comes in as UpdateActions (UpdateActionsFor wires them to the real files and
// network); the decisions are here.
//
// Thread safety: an Updater runs on the one update loop thread. Its actions must be safe to call
// from that thread while the other loops run; settings change only through Store::Update.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "os/system.h"
#include "release/release.h"
#include "service/loops.h"
#include "state/store.h"
#include "winsys/paths.h"

namespace hushgate::service {

using Deadline = std::chrono::steady_clock::time_point;

struct UpdateActions {
  // Fetches the release document under the deadline.
  std::function<base::Result<std::string>(std::stop_token, Deadline)> FetchRelease;
  // Downloads the release's files into the staging folder.
  std::function<base::Status(const release::Manifest&, std::stop_token, Deadline)> Download;
  // Checks the staged program and puts the release in place, with its record.
  std::function<base::Status(const release::Manifest&)> Apply;
  // Ends the pending update as confirmed.
  std::function<base::Status()> Confirm;
  // What the protection check finds missing (nothing: complete).
  std::function<std::vector<std::string>()> Missing;
  // Deletes what an earlier update left behind.
  std::function<void()> Tidy;
  // The list update that follows the release check, given the loaded settings. Empty: none.
  std::function<void(const state::Settings&, std::stop_token)> CheckList;
  // The trust anchors of the documents. Empty: release::PublicKeys().
  release::Keys Keys;
};

// The install identity of the rollout: "|" and the install time in UTC as
// "YYYY-MM-DD hh:mm:ss[.fraction] +0000 UTC", the fraction up to nine digits without trailing
// zeros and left out when there is none.
[[nodiscard]] std::string InstallID(base::Time installedAt);

struct UpdaterOptions {
  UpdateActions Actions;
  // This program's version (base::Version in the product).
  std::string Version;
  // The service's clocks (the PC clock for the records and the documents' expiry, the
  // monotonic clock for how long the service has run).
  LoopClock Clock;
  // 0 to selfupdate::CheckJitter, drawn anew each time. Empty: the system's random source.
  std::function<base::Duration()> Jitter;
  // Ends the service with exit code 1 so that it restarts onto the new files (at most once
  // per run), and tells whether the service is ending already.
  std::function<void()> Restart;
  std::function<bool()> Stopping;
};

class Updater {
 public:
  // The store must outlive the updater; the service counts as started now.
  Updater(state::Store& store, UpdaterOptions opts);

  // The loop (timing in selfupdate.h): the first check after FirstCheck, then Pass after
  // Pass, each followed by the wait it asks for; ends when `ctx` is cancelled.
  void Run(const base::Context& ctx);
  // One pass of the loop; returns how long to wait before the next: WaitNotInstalled when the
  // settings cannot be loaded or nothing is installed, WaitPending while an update waits for
  // its confirmation (confirmIfHealthy), otherwise after the release check (the leftovers
  // tidied on the first such pass; none without FetchRelease) and the list update, CheckEvery
  // plus the jitter.
  base::Duration Pass(std::stop_token stop);

  // The release check under selfupdate::CheckDeadline; each refusal is logged with its
  // "update: " line and ends the check. After an applied release, Restart.
  void checkForUpdate(const state::Settings& s, std::stop_token stop);
  // Confirms a pending update once this program is the pending version, has run for
  // selfupdate::ConfirmAfter, and protection is complete (or paused).
  void confirmIfHealthy(const state::Settings& s);

 private:
  state::Store& store_;
  const UpdaterOptions opts_;
  const base::Duration started_;  // on the monotonic clock
  bool tidied_ = false;
};

// The actions on the real system: documents and files from the release channel's update site
// through sys.NewHttp, the staging folder of the paths, winsys's apply, confirmation,
// protection check and tidying; `pause` waits between rename attempts (empty: the thread
// sleeps). The system and store must outlive them.
[[nodiscard]] UpdateActions UpdateActionsFor(os::System& sys, const winsys::Paths& paths,
                                             state::Store& store,
                                             std::function<void(base::Duration)> pause = {});

}  // namespace hushgate::service
