// dev-dns: the built-in list, the DNS filter and the block page on test addresses. It reads
// no configuration and touches no system setting.
#include <httplib.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio.hpp>

#include "base/log.h"
#include "base/options.h"
#include "base/strings.h"
#include "blocklist/list.h"
#include "blockpage/blockpage.h"
#include "cmd/hushgate/commands.h"
#include "dnsfilter/server.h"
#include "os/memory.h"

namespace hushgate::cmd {
namespace {

constexpr std::chrono::seconds memEvery{3};

// "host:port" or "[v6]:port" for the HTTP server.
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  int port = 0;
  const std::string_view p = addr.substr(colon + 1);
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return std::pair{std::string(host.empty() ? "0.0.0.0" : host), port};
}

void logMemory() {
  const os::MemoryStats m = os::ReadMemoryStats();
  base::Logf(
      "mem: heapAlloc={}MB heapInuse={}MB heapIdle={}MB heapReleased={}MB stack={}MB other={}MB "
      "sys={}MB gcs={}",
      m.HeapAlloc >> 20, m.HeapInuse >> 20, m.HeapIdle >> 20, m.HeapReleased >> 20, m.Stack >> 20,
      m.Other >> 20, m.Sys >> 20, m.Trims);
}

// Every 3 s from 3 s after the start, until the io_context stops.
void startMemoryReporter(asio::steady_timer& timer) {
  timer.expires_after(memEvery);
  timer.async_wait([&timer](const std::error_code& ec) {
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

  const blocklist::List list = blocklist::Default();
  os::ReleaseMemory(blocklist::Embedded());

  dnsfilter::Server dns(dnsfilter::Config{
      .Matcher = list,
      .Upstreams = base::Split(upstream, ','),
      .OnBlock = [](std::string_view entry) { base::Logf("blocked: {}", entry); },
  });
  if (auto st = dns.ListenAndServe(std::vector<std::string>{dnsAddr}); !st) {
    base::Log(st.error().Text());
    std::exit(1);
  }

  asio::io_context main;
  // The block page is served in the background; if it cannot listen or stops with an error,
  // the process ends with status 1 wherever the main flow is.
  httplib::Server http;
  blockpage::Serve(http);
  const auto hp = splitHostPort(httpAddr);
  if (!hp) {
    base::Logf("http {}: not a host:port address", httpAddr);
    std::exit(1);
  }
  if (!http.bind_to_port(hp->first, hp->second)) {
    base::Logf("http {}: cannot listen on this address", httpAddr);
    std::exit(1);
  }
  std::thread httpThread([&http, httpAddr] {
    if (!http.listen_after_bind()) {
      base::Logf("http {}: server stopped", httpAddr);
      std::fflush(stderr);
      std::_Exit(1);
    }
  });

  base::Logf("dev-dns: {} domains, DNS on {}, block page on {} (Ctrl+C to stop)", list.Len(),
             dnsAddr, httpAddr);

  asio::steady_timer memTimer(main);
  if (const char* v = std::getenv("HUSHGATE_MEMSTATS"); v != nullptr && *v != '\0') {
    startMemoryReporter(memTimer);
  }
  asio::signal_set interrupt(main, SIGINT, SIGTERM);
  interrupt.async_wait([&](const std::error_code&, int) {
    memTimer.cancel();
    main.stop();
  });
  main.run();

  dns.Close();
  http.stop();
  httpThread.join();
  return {};
}

}  // namespace hushgate::cmd
