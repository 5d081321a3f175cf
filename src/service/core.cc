/*
 * Builds the running service from its settings and block lists, serves it, and takes it down
 * again. Start loads the lists, settings and clock, joins them into one rule set, opens the DNS,
 * page, hold and API ports, and only then starts the loop threads. Ports held by another program
 * are remembered and tried again later. A removal or an update restart ends in one shared "done"
 * state with an exit code, reported once through a callback. Stop cancels and joins the loops
 * first, then closes what they used.
 */
#include "service/core.h"

#include <sodium.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/asio_ip.h"
#include "base/log.h"
#include "base/strings.h"
#include "blockpage/blockpage.h"
#include "dnsfilter/server.h"
#include "http/holder.h"
#include "http/server.h"
#include "os/memory.h"
#include "selfupdate/selfupdate.h"
#include "userblock/listbuild.h"
#include "winsys/enforce.h"

namespace hushgate::service {
namespace {

// An empty directory gives false, since joining it with the name would look in the current
// directory. The error-code overload turns a failed lookup into false instead of an exception.
bool exists(const std::string& dir, std::string_view name) {
  std::error_code ec;
  return !dir.empty() && std::filesystem::exists(std::filesystem::u8path(dir) / name, ec);
}

}  // namespace

// Now, Monotonic and Sleep are gathered into one clock, time_, which the trusted clock, the list
// updater and the update loop draw on.
Core::Core(state::Store& store, CoreOptions opts)
    : store_(store),
      opts_(std::move(opts)),
      time_(SystemLoopClock(
          LoopClock{.Now = opts_.Now, .Monotonic = opts_.Monotonic, .Sleep = opts_.Sleep})) {}

// Also covers a Start that failed halfway: Stop checks each pointer it uses, so parts that were
// never built are passed over.
Core::~Core() {
  Stop();
}

// The PC's own clock, which the user can set. Pauses, tamper notes and the start time use it; lock
// decisions in the API get trustedNow instead.
base::Time Core::pcNow() const {
  return time_.Now();
}

// The order matters: lists and settings come before the rule set, the rule set before the filter,
// and the loops last, because they use all of these. Only a failure of the IPv4 DNS address other
// than a held one makes Start fail; other failures are logged and the service goes on with what it
// has.
base::Status Core::Start() {
  // Notes left by the watchdog and the rescue task while the service was not running.
  if (opts_.TakeWatchdogPause && opts_.TakeWatchdogPause()) {
    const base::Status st = store_.Update([this](state::Settings& s) -> base::Status {
      // A pause already recorded keeps its earlier start and is not counted twice. With
      // PausedSince set and PauseCount 2, both stay; with PausedSince zero, the count becomes 3.
      if (s.PausedSince.IsZero()) {
        s.PausedSince = pcNow();
        ++s.PauseCount;
      }
      return {};
    });
    if (!st) {
      base::Logf("pause note: {}", st.error().Text());
    }
  }
  if (opts_.TakeRescueNote && opts_.TakeRescueNote()) {
    base::Log(
        "rescue: the rescue task gave the internet back while the service was not running; "
        "protection is being restored");
  }

  const std::string_view text = opts_.ListText.empty() ? blocklist::Embedded() : opts_.ListText;
  list_ = blocklist::List::Parse(text);
  // The saved list update fills the overlay before the filter serves.
  if (opts_.FS != nullptr) {
    // The critical and popular sites are joined into one list for the updater's Protected field;
    // the API later gets the same two lists separately.
    std::vector<std::string> protectedSites = userblock::listbuild::Critical();
    for (std::string& p : userblock::listbuild::Popular()) {
      protectedSites.push_back(std::move(p));
    }
    lists_ = std::make_unique<ListUpdater>(ListUpdater{.FS = *opts_.FS,
                                                       .DataDir = opts_.DataDir,
                                                       .Builtin = list_,
                                                       .Overlay = overlay_,
                                                       .Protected = std::move(protectedSites),
                                                       .Now = time_.Now});
    loadListCache(*lists_);
  }
  // Comes after the parse and the cache load; nothing further down reads the text again.
  os::ReleaseMemory(text);

  // Without settings the service still filters; the loops repair what they can.
  state::Settings initial;
  if (auto s = store_.Load(); s) {
    initial = std::move(*s);
  } else {
    base::Logf("settings: {}", s.error().Text());
  }

  // The last trusted time is the better seed; the install time stands in until one has been
  // stored.
  const base::Time seed = initial.TrustedAt.IsZero() ? initial.InstalledAt : initial.TrustedAt;
  clock_ = std::make_unique<trustedtime::Clock>(
      seed, opts_.ClockSources,
      trustedtime::Clock::Options{.Wall = time_.Now, .Monotonic = time_.Monotonic});

  std::vector<std::string> domains;
  domains.reserve(initial.UserBlocks.size());
  for (const state::UserBlock& b : initial.UserBlocks) {
    domains.push_back(b.Domain);
  }
  wrapped_ = rules::Wrap(list_);
  user_ = rules::NewUserSet(domains);
  // The built-in list, the user's own blocks and the update overlay become one matcher. The DNS
  // filter and the API's site check both use this object, so they answer from the same rules.
  combined_ = std::make_unique<rules::Combined>(*wrapped_, *user_, &overlay_);

  stats_ = std::make_unique<DayStats>(opts_.Now);
  stats_->Load(initial.BlockedDay, initial.BlockedToday);

  // The block callback holds a bare pointer to stats_, so the counter must outlive the filter's
  // last answer. Stop therefore closes dns_ and leaves stats_ in place.
  dnsfilter::Config cfg{
      .Matcher = *combined_,
      .Upstreams = opts_.Upstreams ? opts_.Upstreams(initial) : std::vector<std::string>{},
      .OnBlock = [stats = stats_.get()](std::string_view entry) { stats->Hit(entry); },
  };
  // The Dev flag is read here once, so a change to it counts from the next start; the file itself
  // is looked up at each call of the hook.
  if (initial.Dev) {
    cfg.Fault = [dir = opts_.DataDir] { return exists(dir, SimulateFaultFile); };
  }
  dns_ = std::make_unique<dnsfilter::Server>(std::move(cfg));

  // A program holding the filter's address must not keep the service from running: it is
  // counted, and the address taken when it is free.
  const port dnsV4{portKind::DNS, opts_.Addrs.DNSv4};
  if (auto st = openPort(dnsV4); !st) {
    if (!base::Is(st.error(), base::ErrAddressHeld)) {
      return base::Fail(base::WrapAs(std::move(st.error()),
                                     "dns on " + opts_.Addrs.DNSv4 + ": " + st.error().Text()));
    }
    portHeld(dnsV4, st.error());
  }
  if (!opts_.Addrs.DNSv6.empty()) {
    const port dnsV6{portKind::DNS, opts_.Addrs.DNSv6};
    // Unlike IPv4, no failure here ends Start. Only a held address is queued for another try; a PC
    // without IPv6, for example, just gets the log line.
    if (auto st = openPort(dnsV6); !st) {
      base::Logf("ipv6 dns listener not started: {}", st.error().Text());
      if (base::Is(st.error(), base::ErrAddressHeld)) {
        portHeld(dnsV6, st.error());
      }
    }
  }
  started_ = pcNow();

  for (const auto& [kind, addrs] : {std::pair{portKind::Page, &opts_.Addrs.Page},
                                    std::pair{portKind::Hold, &opts_.Addrs.Hold}}) {
    for (const std::string& addr : *addrs) {
      const port p{kind, addr};
      if (auto st = openPort(p); !st) {
        base::Logf("{} {}: {}", kind == portKind::Page ? "http" : "hold", addr, st.error().Text());
        if (base::Is(st.error(), base::ErrAddressHeld)) {
          portHeld(p, st.error());
        }
      }
    }
  }

  // The API's Host check names the port it listens on, so the API is made once it is bound.
  const std::string apiAddr = base::JoinHostPort(opts_.Addrs.APIAddr, opts_.Addrs.APIPort);
  // Limits are given at bind time, while routing waits for Serve below, once api_ exists. If the
  // bind fails, api_ stays null and Start goes on.
  if (http::Server* apiServer = listenHTTP(apiAddr, API::Limits()); apiServer != nullptr) {
    apiPort_ = apiServer->Port();
    api_ = std::make_unique<API>(APIOptions{
        .Store = &store_,
        .Now = [this] { return trustedNow(); },
        .TimeOK = [this] { return timeKnown(); },
        .Remove = [this] { return remove(); },
        .Blocked = [this] { return static_cast<std::int64_t>(list_.Len() + overlay_.Len()); },
        .Today = [this] { return stats_->Today().Count; },
        .FailDelay = opts_.FailDelay,
        .Port = apiPort_,
        .Matcher = combined_.get(),
        .User = user_.get(),
        .Critical = userblock::listbuild::Critical(),
        .Popular = userblock::listbuild::Popular(),
        .OnChange = opts_.FlushDNSCache,
    });
    apiServer->Serve(api_->Router());
  }

  startLoops();

  if (opts_.FlushDNSCache) {
    // Runs on its own thread so that a slow flush does not delay Start; Stop joins it.
    flush_ = std::jthread([fn = opts_.FlushDNSCache] {
      try {
        fn();
      } catch (...) {
        // A thread entry lets nothing escape.
      }
    });
  }
  base::Logf("started: {} blocked domains (+{} from the list update)", list_.Len(), overlay_.Len());
  return {};
}

// Returns a borrowed pointer: httpServers_ owns the server until Stop clears it. Null means the
// bind failed and was logged.
http::Server* Core::listenHTTP(const std::string& addr, http::Limits limits) {
  limits.HeadTimeout = HTTPHeaderTimeout;
  auto server = http::Server::Listen(addr, std::move(limits));
  if (!server) {
    base::Logf("http {}: {}", addr, server.error().Text());
    return nullptr;
  }
  httpServers_.push_back(std::move(*server));
  return httpServers_.back().get();
}

// Used both by Start and, for held ports, by takeHeldPorts, so a port taken late is set up exactly
// like one opened at start. On an error nothing has been added to the member lists for page and
// hold ports.
base::Status Core::openPort(const port& p) {
  switch (p.Kind) {
    case portKind::DNS:
      return dns_->ListenAndServe(std::vector<std::string>{p.Addr});
    case portKind::Page: {
      http::Limits limits = blockpage::Limits();
      limits.HeadTimeout = HTTPHeaderTimeout;
      auto server = http::Server::Listen(p.Addr, std::move(limits));
      if (!server) {
        return std::unexpected(std::move(server.error()));
      }
      (*server)->Serve(blockpage::Router());
      {
        // Addresses have their own lock because PageAddrs and HoldAddrs may be called from other
        // threads while a held port is being taken.
        std::lock_guard lock(addrsMu_);
        pageAddrs_.push_back((*server)->Addr());
      }
      httpServers_.push_back(std::move(*server));
      return {};
    }
    case portKind::Hold: {
      auto holder = http::Holder::Start(p.Addr);
      if (!holder) {
        return std::unexpected(std::move(holder.error()));
      }
      {
        std::lock_guard lock(addrsMu_);
        holdAddrs_.push_back((*holder)->Addr());
      }
      holders_.push_back(std::move(*holder));
      return {};
    }
  }
  return {};
}

// Takes the port by value because it is moved into held_ at the end. It is queued even if the
// tamper note could not be stored, so a settings error does not cost the retry.
void Core::portHeld(port p, const base::Error& err) {
  base::Logf("ports: {} is held by another program ({}); it is taken as soon as it is free", p.Addr,
             err.Text());
  const base::Status st = store_.Update([this](state::Settings& s) -> base::Status {
    if (s.Installed) {
      winsys::noteTamper(s, winsys::TamperPortHeld, pcNow());
    }
    return {};
  });
  if (!st) {
    base::Logf("ports: {}", st.error().Text());
  }
  held_.push_back(std::move(p));
}

// Ports that still fail stay queued without a log line or a new tamper note, so one long hold
// counts once per start, however often this runs.
void Core::takeHeldPorts() {
  std::erase_if(held_, [this](const port& p) {
    if (!openPort(p)) {
      return false;
    }
    base::Logf("ports: {} is free again and served", p.Addr);
    return true;
  });
}

void Core::startLoops() {
  // The loops' context: every loop waits on it and ends when Stop cancels it. Each loop, the
  // update loop included, has its own thread in loops_.
  cancel_ = std::make_unique<base::Context>();
  using Loop = void (Core::*)(const base::Context&);
  std::vector<Loop> loops = {&Core::repairLoop, &Core::canaryLoop, &Core::healthLoop,
                             &Core::leaseLoop,  &Core::clockLoop,  &Core::clockJumpLoop,
                             &Core::lockLoop};
  // The update loop runs when it has something to fetch: a release, or a list.
  if (opts_.Update.FetchRelease || (lists_ && opts_.NewHttp)) {
    loops.push_back(&Core::updateLoop);
  }
  for (Loop loop : loops) {
    // The context is passed as a bare pointer, so cancel_ must live until the threads are joined;
    // Stop cancels it but does not reset it. An exception ends only the loop that threw, for the
    // rest of the run.
    loops_.emplace_back([this, loop, ctx = cancel_.get()] {
      try {
        (this->*loop)(*ctx);
      } catch (const std::exception& e) {
        base::Logf("loop ended: {}", e.what());
      } catch (...) {
        base::Log("loop ended: unknown exception");
      }
    });
  }
}

// Cancel must come before the join, or the loops would still be waiting. Once they are joined, no
// loop can add a server, holder or flush thread, so the rest works on those members without a
// lock. The destructor calls this again after an explicit Stop.
void Core::Stop() {
  if (cancel_) {
    cancel_->Cancel();
  }
  loops_.clear();  // joins
  if (dns_) {
    dns_->Close();
  }
  for (auto& h : httpServers_) {
    h->Stop();
  }
  holders_.clear();  // stops them
  api_.reset();  // finishes the API's lanes and threads; a removal already answered still happens
  httpServers_.clear();
  // The day's count would be lost with the process: the service stops for updates and restarts.
  if (base::Status st = saveStats(); !st) {
    base::Logf("stats: {}", st.error().Text());
  }
  if (flush_.joinable()) {
    flush_.join();
  }
  if (listFlush_.joinable()) {
    listFlush_.join();
  }
}

// The API calls this on its removal thread, which Stop waits for through api_.reset(). The done
// callback runs on that same thread, so it must only signal the end; calling Stop from it would
// wait for itself.
base::Status Core::remove() {
  base::Status st = opts_.Teardown ? opts_.Teardown() : base::Fail(ErrNoTeardown);
  if (!st) {
    // Adapter DNS could not be given back, so everything else stayed: the service keeps
    // serving names, and the repair loop finishes the removal at a later pass.
    base::Logf("teardown: {}", st.error().Text());
    return st;
  }
  closeDone(0);
  return st;
}

void Core::restartForUpdate() {
  closeDone(1);
}

// The first caller wins: after a removal closed with 0, a later update restart with 1 returns
// early and ExitCode stays 0. The callback is moved out under the lock and called outside it, so
// it runs once and may itself call ExitCode.
void Core::closeDone(std::uint32_t code) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (done_) {
      return;
    }
    done_ = true;
    exitCode_ = code;
    fn = std::move(onDone_);
  }
  if (fn) {
    fn();
  }
}

// If the end came before the callback was registered, it runs at once on the caller's thread, so
// the signal is not missed. Before that, a second registration replaces the first.
void Core::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      onDone_ = std::move(fn);
      return;
    }
  }
  fn();
}

// True after a removal as well as an update restart, so the updater sees either one as stopping.
bool Core::restarting() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::uint32_t Core::ExitCode() const {
  std::lock_guard lock(mu_);
  return exitCode_;
}

// Gives the zero time before Start has made the clock; timeKnown is false then.
base::Time Core::trustedNow() const {
  return clock_ ? clock_->Now().Time : base::Time{};
}

base::Status Core::SyncClock(std::stop_token stop) {
  if (!clock_) {
    return base::Fail(trustedtime::ErrNoAgreement);
  }
  return clock_->Sync(stop);
}

bool Core::timeKnown() const {
  return clock_ && clock_->Now().Known;
}

base::Status Core::saveStats() {
  if (!stats_) {
    return {};
  }
  // Held over both the take and the store. Otherwise one saver could take 40, another take and
  // store 41, and the first then write 40 over it.
  std::lock_guard lock(statsMu_);
  const DayStats::Dirty d = stats_->TakeDirty();
  if (!d.Changed) {
    return {};
  }
  return store_.Update([&d](state::Settings& s) -> base::Status {
    s.BlockedDay = d.Day;
    s.BlockedToday = d.Count;
    return {};
  });
}

std::vector<std::string> Core::DNSAddrs() const {
  return dns_ ? dns_->Addrs() : std::vector<std::string>{};
}

std::vector<std::string> Core::PageAddrs() const {
  std::lock_guard lock(addrsMu_);
  return pageAddrs_;
}

std::vector<std::string> Core::HoldAddrs() const {
  std::lock_guard lock(addrsMu_);
  return holdAddrs_;
}

void Core::updateLoop(const base::Context& ctx) {
  // Gives 0 to below - 1. If libsodium cannot be initialised the result is 0, which means no
  // jitter rather than no updates.
  const auto random = [this](std::uint32_t below) -> std::uint32_t {
    if (opts_.Random) {
      return opts_.Random(below);
    }
    static const bool sodiumReady = sodium_init() >= 0;
    return sodiumReady ? randombytes_uniform(below) : 0;
  };
  constexpr auto jitterSeconds = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(selfupdate::CheckJitter).count());
  // A copy, because CheckList is replaced with this object's own list check while opts_ keeps what
  // it was given.
  UpdateActions actions = opts_.Update;
  actions.CheckList = [this](const state::Settings& s, std::stop_token st) { listUpdate(s, st); };
  Updater updater(store_, UpdaterOptions{.Actions = std::move(actions),
                                         .Version = opts_.Version,
                                         .Clock = time_,
                                         .Jitter =
                                             [&random] {
                                               return base::Duration(
                                                   std::chrono::seconds(random(jitterSeconds)));
                                             },
                                         .Restart = [this] { restartForUpdate(); },
                                         .Stopping = [this] { return restarting(); }});
  updater.Run(ctx);
}

void Core::listUpdate(const state::Settings& s, std::stop_token stop) {
  // The update loop also runs for releases alone, so either part of the list update may be absent
  // here.
  if (!lists_ || !opts_.NewHttp) {
    return;
  }
  // Made at the first check and kept for later ones; only the update loop's thread comes here, so
  // it needs no lock.
  if (!listClient_) {
    listClient_ = opts_.NewHttp(ListClientOptions());
  }
  checkList(
      *lists_, s, store_, *listClient_,
      [this] {
        // Joining first keeps two flushes from overlapping: a plain assignment would start the new
        // thread before waiting for the old one.
        if (listFlush_.joinable()) {
          listFlush_.join();
        }
        if (opts_.FlushDNSCache) {
          listFlush_ = std::jthread([fn = opts_.FlushDNSCache] {
            try {
              fn();
            } catch (...) {
              // A thread entry lets nothing escape.
            }
          });
        }
      },
      stop);
}

}  // namespace hushgate::service
