// The local DNS filter. For each query it answers the browsers' application-DNS canary with
// NXDOMAIN, answers names under ".hushgate-canary.invalid" with its own loopback address for
// each name (TTL 0), answers
// blocked names with loopback (TTL 5) or an empty success, and forwards everything else
// unchanged to the upstream resolvers in a staggered race, relaying the first good answer.
// Upstreams that fail are tried last for a back-off time (30 s doubling up to 600 s).
//
// DNS is served over UDP and TCP on each address given to ListenAndServe. All network work is
// asynchronous on the server's own thread pool (an io_context run by Config::Threads threads
// that the server starts at construction and joins at destruction).
//
// Thread safety: every public operation may be called from any thread, except that Handle
// (the blocking form), Close and the destructor must not be called from the server's own
// threads, i.e. from Matcher, OnBlock or Fault.
//
// The Matcher given in Config must outlive the Server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "blocklist/matcher.h"
#include "dnswire/message.h"

namespace hushgate::dnsfilter {

// The domain by which browsers ask whether they may switch to their own encrypted DNS.
inline constexpr std::string_view AppDNSCanary = "use-application-dns.net";
// Names under this suffix are answered with loopback (CanaryV4 for A) so the service can see
// that lookups pass through the filter.
inline constexpr std::string_view CanarySuffix = ".hushgate-canary.invalid";

// The IPv4 answer for a name under CanarySuffix (normalized: lower case, no final dot): a
// loopback address that depends on the name and is never 127.0.0.1. A probe that asks a fresh
// name and gets this address back knows the filter itself answered, not a program that
// answers every name with loopback.
[[nodiscard]] std::array<std::uint8_t, 4> CanaryV4(std::string_view name);

inline constexpr std::array<std::uint8_t, 4> BlockV4 = {127, 0, 0, 1};
inline constexpr std::array<std::uint8_t, 16> BlockV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr std::uint32_t BlockTTL = 5;

inline constexpr base::Duration DefaultTimeout = std::chrono::seconds(2);
inline constexpr base::Duration DefaultStagger = std::chrono::milliseconds(150);
// Idle and per-query limit of a TCP connection.
inline constexpr base::Duration TCPDeadline = std::chrono::seconds(10);

struct Config {
  // Decides whether a name is blocked and which entry blocked it.
  const blocklist::Matcher& Matcher;
  // Upstream resolvers ("1.1.1.3:53", "[2606:4700::1113]:53"), in preference order. An entry
  // that is not an IP address and port fails its attempt every time.
  std::vector<std::string> Upstreams{};
  // One upstream exchange (dial, send, receive); 0 means DefaultTimeout.
  base::Duration Timeout{0};
  // Delay between the starts of successive upstream attempts; 0 means DefaultStagger.
  base::Duration Stagger{0};
  // Called with the matcher's entry for every refused query; may be empty. Must not block.
  std::function<void(std::string_view entry)> OnBlock{};
  // When set and returning true, queries are dropped without an answer. Must not block.
  std::function<bool()> Fault{};
  // The monotonic clock of the upstream back-off; empty means std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> Clock{};
  // Threads of the server's pool.
  int Threads = 2;
};

class Server {
 public:
  // The answer to a query, or none (the query is dropped).
  using Answer = std::optional<dnswire::Bytes>;
  using Done = std::function<void(Answer)>;

  explicit Server(Config config);
  // Closes the listeners, stops the pool and joins its threads; queries still in flight are
  // dropped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // For each address in order ("127.0.0.1:53", "[::1]:53"; port 0 picks a free port, the
  // same for UDP and TCP), opens a UDP socket and a TCP listener and starts serving both;
  // returns at once. On a failure the sockets this call opened are closed again and the error
  // names the address and the system's text ("listen udp 127.0.0.1:53: Address already in
  // use"), wrapping base::ErrAddressHeld when another socket holds the address; listeners of
  // earlier calls stay open.
  [[nodiscard]] base::Status ListenAndServe(std::span<const std::string> addrs);
  // Closes every socket and listener opened so far and forgets them. Queries in progress
  // finish; their answers to UDP clients are no longer sent.
  void Close();
  // The addresses being served, as "host:port" with the bound port, in the order opened.
  [[nodiscard]] std::vector<std::string> Addrs() const;

  // Replaces the upstream list used from now on; an empty list makes Config::Upstreams apply
  // again. Queries being forwarded keep the list they started with.
  void SetUpstreams(std::vector<std::string> upstreams);

  // The decision for one query. `done` runs exactly once: inside this call for answers made
  // locally, else later on a pool thread.
  void HandleAsync(dnswire::Bytes query, bool tcp, Done done);
  // The same, waiting for the answer.
  [[nodiscard]] Answer Handle(dnswire::View query, bool tcp);

 private:
  struct Listener;
  struct Race;

  void forward(dnswire::Bytes query, bool tcp, const dnswire::Header& header,
               dnswire::Question question, Done done);
  void startAttempt(const std::shared_ptr<Race>& race, std::size_t i);
  void collect(const std::shared_ptr<Race>& race, std::size_t i,
               base::Result<dnswire::Bytes> result);
  std::vector<std::string> order();
  void mark(std::string_view addr, bool ok);
  std::chrono::steady_clock::time_point now() const;

  base::Status listenOne(const std::string& addr, std::vector<std::shared_ptr<Listener>>& opened);
  void serveUDP(const std::shared_ptr<Listener>& l);
  void handleDatagram(const std::shared_ptr<Listener>& l, std::size_t n);
  void acceptTCP(const std::shared_ptr<Listener>& l);

  const Config config_;
  const base::Duration timeout_;
  const base::Duration stagger_;

  struct Pool;
  std::unique_ptr<Pool> pool_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Listener>> closers_;  // guarded by mu_

  struct Upstreams;
  std::unique_ptr<Upstreams> ups_;  // guarded by its own lock (umu)
};

}  // namespace hushgate::dnsfilter
