// dev-dns: the built-in list, the DNS filter and the block page on test addresses. It reads
// no configuration and touches no system setting.
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "base/log.h"
#include "base/options.h"
#include "base/strings.h"
#include "blocklist/list.h"
#include "blockpage/blockpage.h"
#include "cmd/hushgate/commands.h"
#include "dnsfilter/server.h"
#include "http/server.h"
#include "os/memory.h"

namespace hushgate::cmd {
namespace {

constexpr std::chrono::seconds memEvery{3};

// Runs `work` on the io_context once, `delay` after the first Poke since it last ran. Idle, it
// sets no timer, so the process sleeps until the next query; under load it runs once per delay.
class lazyTimer {
 public:
  lazyTimer(boost::asio::io_context& io, std::chrono::milliseconds delay,
            std::function<void()> work)
      : timer_(io), delay_(delay), work_(std::move(work)) {}

  // Safe from any thread; costs one relaxed load while a run is due.
  void Poke() {
    if (armed_.load(std::memory_order_relaxed) || armed_.exchange(true)) {
      return;
    }
    boost::asio::post(timer_.get_executor(), [this] {
      timer_.expires_after(delay_);
      timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) {
          return;
        }
        armed_ = false;  // before the work: a Poke during it arms the next run
        work_();
      });
    });
  }
  // From the io_context's thread.
  void Cancel() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds delay_;
  const std::function<void()> work_;
  std::atomic<bool> armed_{false};
};

// dev-dns logs a "blocked:" line for every blocked query; under load a write per line costs
// about as much as the answer. The lines are gathered and written in pieces of up to 16 KiB,
// and at most 50 ms after the first of a piece, in the order they came.
class blockLog {
 public:
  explicit blockLog(boost::asio::io_context& io)
      : flusher_(io, std::chrono::milliseconds(50), [this] { Flush(); }) {}

  void Add(std::string_view entry) {
    const std::string line =
        base::LogLine(std::chrono::system_clock::now(), fmt::format("blocked: {}", entry));
    std::lock_guard lock(mu_);
    pending_ += line;
    if (pending_.size() >= piece) {
      writeLocked();
    } else {
      flusher_.Poke();
    }
  }
  void Flush() {
    std::lock_guard lock(mu_);
    writeLocked();
  }
  void Cancel() { flusher_.Cancel(); }

 private:
  static constexpr std::size_t piece = 16 * 1024;
  void writeLocked() {
    if (!pending_.empty()) {
      base::LogLines(pending_);
      pending_.clear();
    }
  }

  std::mutex mu_;
  std::string pending_;  // guarded by mu_
  lazyTimer flusher_;
};

// Tells `poke` of every question that reaches the list, then asks the list.
class noticing final : public blocklist::Matcher {
 public:
  noticing(const blocklist::Matcher& base, lazyTimer& poke) : base_(base), poke_(poke) {}
  blocklist::Verdict Match(std::string_view name) const override {
    poke_.Poke();
    return base_.Match(name);
  }
  blocklist::Verdict MatchSuffixes(const blocklist::Suffixes& name) const override {
    poke_.Poke();
    return base_.MatchSuffixes(name);
  }

 private:
  const blocklist::Matcher& base_;
  lazyTimer& poke_;
};

// After a burst of queries the allocator keeps the pages it freed resident (a megabyte or two
// after a load test); they go back this long after the first query of a burst, and again
// every time while queries keep coming.
constexpr std::chrono::milliseconds trimAfter{2000};

void logMemory() {
  const os::MemoryStats m = os::ReadMemoryStats();
  base::Logf(
      "mem: heapAlloc={}MB heapInuse={}MB heapIdle={}MB heapReleased={}MB stack={}MB other={}MB "
      "sys={}MB gcs={}",
      m.HeapAlloc >> 20, m.HeapInuse >> 20, m.HeapIdle >> 20, m.HeapReleased >> 20, m.Stack >> 20,
      m.Other >> 20, m.Sys >> 20, m.Trims);
}

// Every 3 s from 3 s after the start, until the io_context stops.
void startMemoryReporter(boost::asio::steady_timer& timer) {
  timer.expires_after(memEvery);
  timer.async_wait([&timer](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    logMemory();
    startMemoryReporter(timer);
  });
}

}  // namespace

base::Status DevDNS(std::span<const std::string> args) {
  std::string dnsAddr;
  std::string httpAddr;
  std::string upstream;
  base::OptionSet opts("dev-dns", base::OptionSet::OnError::Exit);
  opts.String(dnsAddr, "dns", "127.0.0.1:5300", "DNS listen address");
  opts.String(httpAddr, "http", "127.0.0.1:8080", "block page listen address");
  opts.String(upstream, "upstream", "1.1.1.3:53,1.0.0.3:53", "comma-separated upstream resolvers");
  if (auto rest = opts.Parse(args); !rest) {
    return std::unexpected(std::move(rest.error()));
  }

  // Ctrl+C is caught from here on, before anything says the filter is up.
  boost::asio::io_context main;
  boost::asio::signal_set interrupt(main, SIGINT, SIGTERM);

  const blocklist::List list = blocklist::Default();
  os::ReleaseMemory(blocklist::Embedded());

  blockLog blocks(main);
  lazyTimer trimmer(main, trimAfter, [] { os::ReleaseFreeHeap(); });
  const noticing matcher(list, trimmer);
  dnsfilter::Server dns(dnsfilter::Config{
      .Matcher = matcher,
      .Upstreams = base::Split(upstream, ','),
      .OnBlock = [&blocks](std::string_view entry) { blocks.Add(entry); },
  });
  if (auto st = dns.ListenAndServe(std::vector<std::string>{dnsAddr}); !st) {
    base::Log(st.error().Text());
    std::exit(1);
  }

  // A second listener on the same address fails here: the bind is exclusive.
  auto page = http::Server::Start(httpAddr, blockpage::Router(), blockpage::Limits());
  if (!page) {
    base::Logf("http {}: {}", httpAddr, page.error().Text());
    std::exit(1);
  }

  base::Logf("dev-dns: {} domains, DNS on {}, block page on {} (Ctrl+C to stop)", list.Len(),
             dnsAddr, httpAddr);

  boost::asio::steady_timer memTimer(main);
  if (const char* v = std::getenv("HUSHGATE_MEMSTATS"); v != nullptr && *v != '\0') {
    startMemoryReporter(memTimer);
  }
  interrupt.async_wait([&](const boost::system::error_code&, int) {
    memTimer.cancel();
    trimmer.Cancel();
    blocks.Cancel();
    main.stop();
  });
  main.run();

  dns.Close();
  blocks.Flush();
  (*page)->Stop();
  return {};
}

}  // namespace hushgate::cmd
