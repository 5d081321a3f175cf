// The service object: builds the block list and the matcher chain, serves the DNS filter, the
// block page and the control API, and ends the service by itself after removing protection or
// to restart after a program update.
//
// Thread safety: Start and Stop are called by the owner (the service control thread), one at
// a time. remove, restartForUpdate, restarting, trustedNow, timeKnown, saveStats and OnDone
// may be called from any thread once Start has returned; `done` is closed at most once, and
// the first of remove and restartForUpdate decides the exit code.
//
// Lifetimes: the store must outlive the core. Every thread the core starts (HTTP listeners,
// the supervision loops, the DNS cache flush, the control API's own) is joined by Stop or the
// destructor. The loops call remove themselves (a half-done install, an expired test lease):
// `done`'s callback must not call Stop on the thread it runs on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "blocklist/list.h"
#include "blocklist/overlay.h"
#include "failsafe/failsafe.h"
#include "os/files.h"
#include "os/http_client.h"
#include "rules/chain.h"
#include "rules/user_set.h"
#include "service/api.h"
#include "service/list_update.h"
#include "service/loops.h"
#include "service/stats.h"
#include "service/update.h"
#include "state/store.h"
#include "trustedtime/clock.h"

namespace hushgate::http {
class Holder;
class Server;
struct Limits;
}  // namespace hushgate::http
namespace hushgate::dnsfilter {
class Server;
}

namespace hushgate::service {

// The product's listen addresses.
inline constexpr std::string_view DNSv4Addr = "127.0.0.1:53";
inline constexpr std::string_view DNSv6Addr = "[::1]:53";
inline constexpr std::string_view PageV4Addr = "127.0.0.1:80";
inline constexpr std::string_view PageV6Addr = "[::1]:80";
// Held so that no other program serves them: blocked names resolve to loopback, and a program
// there could relay the blocked sites over HTTPS (see http::Holder).
inline constexpr std::string_view HoldV4Addr = "127.0.0.1:443";
inline constexpr std::string_view HoldV6Addr = "[::1]:443";
inline constexpr std::string_view APIHost = "127.0.0.1";
// Limit for reading a request's headers on every HTTP server of the service.
inline constexpr base::Duration HTTPHeaderTimeout = std::chrono::seconds(10);
// Files in the data folder that a development installation obeys.
inline constexpr std::string_view SimulateCrashFile = "simulate-service-crash";
inline constexpr std::string_view SimulateFaultFile = "simulate-filter-fault";

inline constexpr base::Fixed ErrNoTeardown{"no teardown was given to the core"};

struct Listen {
  std::string DNSv4{DNSv4Addr};
  std::string DNSv6{DNSv6Addr};
  std::vector<std::string> Page{std::string(PageV4Addr), std::string(PageV6Addr)};
  std::vector<std::string> Hold{std::string(HoldV4Addr), std::string(HoldV6Addr)};
  std::string APIAddr{APIHost};
  int APIPort = service::APIPort;
};

// What the core needs from the system around it. Empty functions do nothing, as noted.
struct CoreOptions {
  // The data folder (notes of a development installation are looked for here).
  std::string DataDir;
  Listen Addrs{};
  // The block list text; empty: the list compiled into the program.
  std::string_view ListText{};
  // Removes protection (tasks, adapters, firewall, policies, service, data folder), keeping
  // the program files and not stopping the service. Empty: fails with ErrNoTeardown.
  std::function<base::Status()> Teardown{};
  // The upstream resolvers for the initial settings. Empty: none (forwarding fails).
  std::function<std::vector<std::string>(const state::Settings&)> Upstreams{};
  // Flushes the system's DNS cache. Empty: nothing.
  std::function<void()> FlushDNSCache{};
  // True when the watchdog left a pause note (and takes it). Empty: never.
  std::function<bool()> TakeWatchdogPause{};
  // True when the rescue task left a note (and takes it). Empty: never.
  std::function<bool()> TakeRescueNote{};
  // The trusted clock's sources. Empty: the clock is never synchronised.
  std::vector<trustedtime::Source> ClockSources{};
  // The PC clock. Empty: base::Now.
  std::function<base::Time()> Now{};
  // The monotonic clock (time since any fixed start) for the loops and the trusted clock.
  // Empty: std::chrono::steady_clock.
  std::function<base::Duration()> Monotonic{};
  // The loops' waiting on the monotonic clock (see LoopClock::Sleep). Empty: sleepCtx.
  std::function<bool(const base::Context&, base::Duration)> Sleep{};

  // What the supervision loops do to the system. Each is called from a loop thread (Enforce
  // from several at once) and may block while its tools run; Stop waits for it.
  // One enforcement pass (full or light) inside a settings update, given the core's full
  // matcher chain (the hosts cleaner removes lines for the names it blocks). Empty: nothing.
  std::function<base::Status(bool full, const blocklist::Matcher& matcher)> Enforce{};
  // Called before each synchronisation of the trusted clock, given the core's full matcher
  // chain: takes out the hosts lines that would send the time sources elsewhere (a restarted
  // service synchronises before its first full pass has cleaned the hosts file). Empty:
  // nothing.
  std::function<base::Status(const blocklist::Matcher& matcher)> BeforeSync{};
  // The health probe. Empty: no probes, so protection never pauses or resumes by itself.
  std::function<failsafe::Probe(const state::Settings&)> CheckHealth{};
  // Gives DNS back while protection is paused, for the updated settings. Empty: nothing.
  std::function<base::Status(const state::Settings&)> PauseDNS{};
  // Makes the next adapter-DNS pass a full one. Empty: nothing.
  std::function<void()> ForceFullPass{};
  // Registers the watchdog task again after the PC clock jumped. Empty: nothing.
  std::function<base::Status()> RefreshWatchdogTask{};
  // The system's resolver, for the bypass test. Empty: no test (never bypassed).
  Lookup ResolveName{};
  // Writes the lease note (LeaseNotePath) with this text, replacing an earlier one. Empty:
  // nothing.
  std::function<base::Status(std::string_view text)> WriteLeaseNote{};
  // Returns freed memory to the operating system. Empty: os::ReleaseFreeHeap.
  std::function<void()> ReleaseMemory{};
  // The control API's pause after a wrong partner password.
  base::Duration FailDelay = std::chrono::seconds(1);

  // The data folder's files, for the saved list update. Null: no saved list is loaded and no
  // list update is made.
  os::Files* FS = nullptr;
  // Makes the clients of the update site. Empty: no list update is fetched (the release check
  // still runs when Update.FetchRelease is set).
  std::function<std::unique_ptr<os::HttpClient>(os::HttpOptions)> NewHttp{};
  // A random number below the bound, for the update loop's delays. Empty: the system's
  // random source.
  std::function<std::uint32_t(std::uint32_t below)> Random{};
  // The program update (service/update.h): without FetchRelease no release is checked.
  UpdateActions Update{};
  // This program's version, which the update compares releases with.
  std::string Version{};
};

class Core {
 public:
  Core(state::Store& store, CoreOptions opts);
  ~Core();  // Stop
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Builds the filter and starts the servers. Fails only when the IPv4 DNS listener cannot
  // start for a reason other than another program holding it ("dns on 127.0.0.1:53: <cause>",
  // the cause wrapped); nothing else is started then. An address another program holds (DNS,
  // block page, held ports) is logged ("ports: <address> is held by another program ..."),
  // counted as tampering (winsys::TamperPortHeld) once per address and run, and taken by the
  // repair loop's next pass that finds it free.
  [[nodiscard]] base::Status Start();
  // Cancels the loops, closes the DNS filter and every HTTP server (open connections are cut)
  // and joins their threads. Safe to call more than once.
  void Stop();

  // Tears protection down and closes `done` with exit code 0. When the teardown fails (adapter
  // DNS could not be given back, so everything else stayed and the road is recorded), logs
  // "teardown: ..." and keeps running: the repair loop finishes the road at a later pass.
  // Returns the teardown's error.
  base::Status remove();
  // Closes `done` with exit code 1 (the service's recovery restarts it).
  void restartForUpdate();
  // Whether `done` has been closed.
  [[nodiscard]] bool restarting() const;
  // The trusted time (its seed until synchronised), and whether it is synchronised.
  [[nodiscard]] base::Time trustedNow() const;
  [[nodiscard]] bool timeKnown() const;
  // Synchronises the trusted clock once (what the clock loop does on its schedule); the
  // clock's ErrNoAgreement on failure.
  [[nodiscard]] base::Status SyncClock(std::stop_token stop = {});
  // Writes the daily count into the settings when it changed.
  [[nodiscard]] base::Status saveStats();

  // `fn` runs once, on the thread that closes `done` (at once if it is closed already).
  void OnDone(std::function<void()> fn);
  // The exit code decided when `done` closed (0 until then).
  [[nodiscard]] std::uint32_t ExitCode() const;

  // The addresses actually served, "host:port" with the bound port (tests use port 0).
  [[nodiscard]] std::vector<std::string> DNSAddrs() const;
  [[nodiscard]] std::vector<std::string> PageAddrs() const;
  [[nodiscard]] std::vector<std::string> HoldAddrs() const;
  [[nodiscard]] int APIPortBound() const { return apiPort_; }

 private:
  void closeDone(std::uint32_t code);
  base::Time pcNow() const;
  // Binds `addr` and listens (Serve starts it); a failure is logged and gives null.
  http::Server* listenHTTP(const std::string& addr, http::Limits limits);
  void startLoops();
  // One address the core serves.
  enum class portKind { DNS, Page, Hold };
  struct port {
    portKind Kind;
    std::string Addr;
  };
  // Listens on the address and serves it; the listener's error when it cannot.
  base::Status openPort(const port& p);
  // Logs and counts an address another program holds, to be taken when it is free.
  void portHeld(port p, const base::Error& err);
  // Tries each held address again; logs those taken.
  void takeHeldPorts();

  // The supervision loops, each on its own thread until `ctx` is cancelled (see loops.h for
  // timing).
  void repairLoop(const base::Context& ctx);
  void canaryLoop(const base::Context& ctx);
  void healthLoop(const base::Context& ctx);
  void leaseLoop(const base::Context& ctx);
  void clockLoop(const base::Context& ctx);
  void clockJumpLoop(const base::Context& ctx);
  void lockLoop(const base::Context& ctx);
  // The update loop (timing in selfupdate.h): an Updater that checks for a release and, in the
  // same period, for a list update of the update site.
  void updateLoop(const base::Context& ctx);
  // One list update (checkList) for the loaded settings, on the update loop's thread; an
  // applied list starts the DNS cache flush on a thread of its own.
  void listUpdate(const state::Settings& s, std::stop_token stop);
  // One enforcement pass, then the filter's upstream resolvers from the saved settings.
  void enforce(bool full);
  // Records the pause and gives DNS back (also when recording failed); false when the pause
  // could not be recorded.
  bool pauseProtection();
  // Clears the pause and runs a full pass; false (and nothing else done) when the pause could
  // not be cleared.
  bool resumeProtection();

  state::Store& store_;
  const CoreOptions opts_;
  const LoopClock time_;  // opts_' clocks, the system's where empty

  blocklist::List list_;
  blocklist::Overlay overlay_;
  std::unique_ptr<const blocklist::Matcher> wrapped_;
  std::unique_ptr<rules::UserSet> user_;
  std::unique_ptr<rules::Combined> combined_;
  std::unique_ptr<DayStats> stats_;
  std::unique_ptr<trustedtime::Clock> clock_;
  std::unique_ptr<dnsfilter::Server> dns_;
  std::unique_ptr<API> api_;
  std::vector<std::unique_ptr<http::Server>> httpServers_;
  std::vector<std::unique_ptr<http::Holder>> holders_;
  std::vector<port> held_;  // taken by Start, then by the repair loop only
  mutable std::mutex addrsMu_;
  std::vector<std::string> pageAddrs_;  // guarded by addrsMu_
  std::vector<std::string> holdAddrs_;  // guarded by addrsMu_
  int apiPort_ = 0;
  base::Time started_;
  std::unique_ptr<base::Context> cancel_;  // the loops' context, made by startLoops
  std::vector<std::jthread> loops_;
  std::jthread flush_;
  // The list update's view of the core; null without opts_.FS.
  std::unique_ptr<ListUpdater> lists_;
  // Used by the update loop's thread only: the list document's client, made on first use, and
  // the DNS cache flush after an applied list.
  std::unique_ptr<os::HttpClient> listClient_;
  std::jthread listFlush_;
  // One saveStats at a time: a second caller (the repair loop beside the owner) would find the
  // count already taken and return before the first had written it.
  std::mutex statsMu_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  bool done_ = false;
  std::uint32_t exitCode_ = 0;
  std::function<void()> onDone_;
};

}  // namespace hushgate::service
