#include "dnsfilter/server.h"

#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/asio_ip.h"
#include "base/log.h"
#include "base/strings.h"
#include "blocklist/name.h"
#include "dnsfilter/internal/exchange.h"
#include "dnsfilter/internal/health.h"
#include "os/net.h"

namespace hushgate::dnsfilter {
namespace {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Receive errors that concern one datagram, not the socket: a datagram longer than the buffer
// (Windows reports it as an error), and the ICMP "port unreachable" of an earlier reply that
// Windows reports on the next receive. The loop goes on after them.
bool transientUDP(const boost::system::error_code& ec) {
  return ec == boost::asio::error::message_size || ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::connection_refused || ec == boost::asio::error::network_reset;
}

// "listen udp 127.0.0.1:53: <the system's text>", wrapping base::ErrAddressHeld when another
// socket holds the address.
base::Error listenError(std::string_view proto, const std::string& addr,
                        const boost::system::error_code& ec) {
  std::string text = fmt::format("listen {} {}: {}", proto, addr, ec.message());
  if (os::AddressHeld(ec)) {
    return base::WrapAs(base::Error(base::ErrAddressHeld), std::move(text));
  }
  return base::Error(std::move(text));
}

// A connection the server serves until the client closes it, an error, or the deadline.
// Everything runs on the socket's strand.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(boost::asio::ip::tcp::socket s)
      : sock(std::move(s)), deadline(sock.get_executor()) {}

  void close() {
    boost::system::error_code ignored;
    sock.close(ignored);
    deadline.cancel();
  }

  boost::asio::ip::tcp::socket sock;
  boost::asio::steady_timer deadline;
};

}  // namespace

struct Server::Pool {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
};

struct Server::Upstreams {
  std::mutex mu;  // umu: guards dyn and health; held only while ordering or marking
  std::optional<std::vector<std::string>> dyn;
  Health health;
};

// One served address: its UDP socket and TCP listener, each with its own strand.
struct Server::Listener {
  explicit Listener(boost::asio::io_context& ctx)
      : udpStrand(boost::asio::make_strand(ctx)),
        tcpStrand(boost::asio::make_strand(ctx)),
        udp(udpStrand),
        tcp(tcpStrand),
        retry(tcpStrand) {}

  Strand udpStrand;
  Strand tcpStrand;
  boost::asio::ip::udp::socket udp;
  boost::asio::ip::tcp::acceptor tcp;
  boost::asio::steady_timer retry;  // waits before accepting again when out of descriptors
  std::string addr;
  // Room for any UDP datagram, so that none is ever cut by the receive (platforms differ in how
  // they report a cut one); those over MaxUDPMessage bytes are then dropped.
  std::array<std::uint8_t, 65536> buf{};
  boost::asio::ip::udp::endpoint sender;
};

// One forwarded query. The attempts share it with forward's caller; after `finished` is set
// their results are discarded.
struct Server::Race {
  std::shared_ptr<const dnswire::Bytes> query;
  bool tcp = false;
  dnswire::Header header;
  dnswire::Question question;
  std::vector<std::string> order;

  std::mutex mu;  // guards the members below
  Done done;
  bool finished = false;
  std::size_t failures = 0;
  std::vector<bool> answered;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;  // stagger waits, index = attempt
};

Server::Server(Config config)
    : config_(std::move(config)),
      timeout_(config_.Timeout > base::Duration::zero() ? config_.Timeout : DefaultTimeout),
      stagger_(config_.Stagger > base::Duration::zero() ? config_.Stagger : DefaultStagger),
      pool_(std::make_unique<Pool>()),
      ups_(std::make_unique<Upstreams>()) {
  const int n = std::max(1, config_.Threads);
  for (int i = 0; i < n; ++i) {
    pool_->threads.emplace_back([this] {
      for (;;) {
        try {
          pool_->ctx.run();
          return;
        } catch (const std::exception& e) {
          base::Logf("dnsfilter: unexpected error: {}", e.what());
        } catch (...) {
          base::Log("dnsfilter: unexpected error");
        }
      }
    });
  }
}

Server::~Server() {
  Close();
  pool_->work.reset();
  pool_->ctx.stop();
  for (std::thread& t : pool_->threads) {
    t.join();
  }
}

std::chrono::steady_clock::time_point Server::now() const {
  return config_.Clock ? config_.Clock() : std::chrono::steady_clock::now();
}

base::Status Server::listenOne(const std::string& addr,
                               std::vector<std::shared_ptr<Listener>>& opened) {
  const auto hp = ParseHostPort(addr);
  if (!hp) {
    return base::Fail(
        base::WrapAs(hp.error(), fmt::format("listen udp {}: {}", addr, ErrBadAddress.Text())));
  }
  auto l = std::make_shared<Listener>(pool_->ctx);
  const boost::asio::ip::udp::endpoint uep(hp->Addr, hp->Port);
  boost::system::error_code ec;
  l->udp.open(uep.protocol(), ec);
  if (!ec) {
    ec = os::PrepareListener(l->udp);
  }
  if (!ec && hp->Addr.is_v6()) {
    l->udp.set_option(boost::asio::ip::v6_only(true), ec);
  }
  if (!ec) {
    l->udp.bind(uep, ec);
  }
  if (!ec) {
    l->udp.non_blocking(true, ec);
  }
  if (ec) {
    return base::Fail(listenError("udp", addr, ec));
  }
  // Port 0 picks the UDP port; TCP takes the same one.
  const std::uint16_t port = l->udp.local_endpoint(ec).port();
  const boost::asio::ip::tcp::endpoint tep(hp->Addr, port);
  l->tcp.open(tep.protocol(), ec);
  if (!ec && hp->Addr.is_v6()) {
    l->tcp.set_option(boost::asio::ip::v6_only(true), ec);
  }
  if (!ec) {
    ec = os::PrepareListener(l->tcp);
  }
  if (!ec) {
    l->tcp.bind(tep, ec);
  }
  if (!ec) {
    l->tcp.listen(boost::asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    l->udp.close(ignored);
    return base::Fail(listenError("tcp", addr, ec));
  }
  l->addr = FormatHostPort(hp->Addr, port);
  opened.push_back(std::move(l));
  return {};
}

base::Status Server::ListenAndServe(std::span<const std::string> addrs) {
  std::vector<std::shared_ptr<Listener>> opened;
  for (const std::string& addr : addrs) {
    auto st = listenOne(addr, opened);
    // With port 0 the port UDP was given may be taken for TCP by another program: pick again.
    for (int again = 0; !st && addr.ends_with(":0") && again < 8; ++again) {
      st = listenOne(addr, opened);
    }
    if (!st) {
      // Nothing is served on these yet, so they can be closed right here.
      for (const auto& l : opened) {
        boost::system::error_code ignored;
        l->udp.close(ignored);
        l->tcp.close(ignored);
      }
      return st;
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& l : opened) {
    closers_.push_back(l);
    boost::asio::post(l->udpStrand, [this, l] { serveUDP(l); });
    boost::asio::post(l->tcpStrand, [this, l] { acceptTCP(l); });
  }
  return {};
}

void Server::Close() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mu_);
    listeners.swap(closers_);
  }
  for (const auto& l : listeners) {
    std::promise<void> udpClosed;
    std::promise<void> tcpClosed;
    boost::asio::post(l->udpStrand, [&] {
      boost::system::error_code ignored;
      l->udp.close(ignored);
      udpClosed.set_value();
    });
    boost::asio::post(l->tcpStrand, [&] {
      boost::system::error_code ignored;
      l->tcp.close(ignored);
      l->retry.cancel();
      tcpClosed.set_value();
    });
    udpClosed.get_future().wait();
    tcpClosed.get_future().wait();
  }
}

std::vector<std::string> Server::Addrs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(closers_.size());
  for (const auto& l : closers_) {
    out.push_back(l->addr);
  }
  return out;
}

// Runs on the UDP strand. Local decisions are made right in the receive handler (they need
// no I/O); forwarded queries go on asynchronously and their answers come back to the strand.
// After one datagram the handler takes those already waiting, up to a batch, without a trip
// through the event loop; the batch limit gives queued answers their turn. Datagrams longer
// than MaxUDPMessage bytes are dropped without an answer.
void Server::serveUDP(const std::shared_ptr<Listener>& l) {
  constexpr int batch = 32;
  l->udp.async_receive_from(
      boost::asio::buffer(l->buf), l->sender,
      [this, l](boost::system::error_code ec, std::size_t n) {
        for (int i = 0;; ++i) {
          if (ec) {
            if (!transientUDP(ec) || !l->udp.is_open()) {
              return;  // closed or failed: the loop ends
            }
          } else if (n <= MaxUDPMessage) {
            handleDatagram(l, n);
          }
          if (i == batch) {
            break;
          }
          // The socket is non-blocking: this returns would_block once nothing is waiting.
          n = l->udp.receive_from(boost::asio::buffer(l->buf), l->sender, 0, ec);
          if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            break;
          }
        }
        serveUDP(l);
      });
}

void Server::handleDatagram(const std::shared_ptr<Listener>& l, std::size_t n) {
  dnswire::Bytes query(l->buf.begin(), l->buf.begin() + static_cast<std::ptrdiff_t>(n));
  HandleAsync(std::move(query), false, [l, sender = l->sender](Answer answer) {
    if (!answer) {
      return;
    }
    auto msg = std::make_shared<dnswire::Bytes>(std::move(*answer));
    boost::asio::dispatch(l->udpStrand, [l, sender, msg] {
      boost::system::error_code ignored;
      l->udp.send_to(boost::asio::buffer(*msg), sender, 0, ignored);
    });
  });
}

namespace {

void serveConn(Server& srv, const std::shared_ptr<Conn>& c) {
  c->deadline.expires_after(TCPDeadline);
  c->deadline.async_wait([c](boost::system::error_code ec) {
    // A wait that was re-armed while its expiry was already queued must not close.
    if (!ec && c->deadline.expiry() <= std::chrono::steady_clock::now()) {
      boost::system::error_code ignored;
      c->sock.close(ignored);
    }
  });
  readTCP(c->sock, [&srv, c](base::Result<dnswire::Bytes> query) {
    if (!query) {
      c->close();
      return;
    }
    srv.HandleAsync(std::move(*query), true, [&srv, c](Server::Answer answer) {
      boost::asio::dispatch(c->sock.get_executor(), [&srv, c, answer = std::move(answer)] {
        if (!answer) {
          base::Log("dnsfilter: tcp reply failed");
          c->close();
          return;
        }
        writeTCP(c->sock, *answer, [&srv, c](boost::system::error_code ec) {
          if (ec) {
            base::Log("dnsfilter: tcp reply failed");
            c->close();
            return;
          }
          serveConn(srv, c);
        });
      });
    });
  });
}

}  // namespace

// Runs on the TCP strand.
void Server::acceptTCP(const std::shared_ptr<Listener>& l) {
  l->tcp.async_accept(boost::asio::make_strand(pool_->ctx), [this, l](boost::system::error_code ec,
                                                                      auto peer) {
    if (ec) {
      if (!l->tcp.is_open()) {
        return;
      }
      if (ec == boost::asio::error::connection_aborted ||
          ec == boost::asio::error::connection_reset) {
        acceptTCP(l);  // that client gave up before it was accepted
      } else if (ec == boost::asio::error::no_descriptors ||
                 ec == boost::asio::error::no_buffer_space || ec == boost::asio::error::no_memory) {
        l->retry.expires_after(std::chrono::milliseconds(100));
        l->retry.async_wait([this, l](boost::system::error_code waitErr) {
          if (!waitErr) {
            acceptTCP(l);
          }
        });
      }
      return;
    }
    auto c = std::make_shared<Conn>(boost::asio::ip::tcp::socket(std::move(peer)));
    boost::asio::dispatch(c->sock.get_executor(), [this, c] { serveConn(*this, c); });
    acceptTCP(l);
  });
}

std::array<std::uint8_t, 4> CanaryV4(std::string_view name) {
  const std::uint64_t h = blocklist::Hash(name);
  // The top bit of the second byte set: never 127.0.0.1, the answer of a blanket responder.
  return {127, static_cast<std::uint8_t>(0x80 | ((h >> 16) & 0x7f)),
          static_cast<std::uint8_t>((h >> 8) & 0xff), static_cast<std::uint8_t>(h & 0xff)};
}

void Server::HandleAsync(dnswire::Bytes query, bool tcp, Done done) {
  if (config_.Fault && config_.Fault()) {
    done(std::nullopt);
    return;
  }
  const auto header = dnswire::ParseHeader(query);
  if (!header) {
    done(std::nullopt);
    return;
  }
  auto question = dnswire::ParseQuestion(query);
  if (!question) {
    done(dnswire::ServFail(*header));
    return;
  }
  std::string name = base::ToLowerASCII(question->Name);
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  if (name == AppDNSCanary) {
    done(dnswire::Reply(dnswire::RCodeNXDomain, {}, *header, *question));
    return;
  }
  const auto local = [&](std::uint32_t ttl, const std::array<std::uint8_t, 4>& v4) {
    std::vector<dnswire::Record> answers;
    if (question->Type == dnswire::TypeA) {
      answers.push_back(dnswire::Record::A(v4, ttl));
    } else if (question->Type == dnswire::TypeAAAA) {
      answers.push_back(dnswire::Record::AAAA(BlockV6, ttl));
    }
    return dnswire::Reply(dnswire::RCodeNoError, answers, *header, *question);
  };
  if (name.size() >= CanarySuffix.size() && name.ends_with(CanarySuffix)) {
    done(local(0, CanaryV4(name)));
    return;
  }
  const blocklist::Verdict verdict = config_.Matcher.Match(name);
  if (verdict.Blocked()) {
    if (config_.OnBlock) {
      config_.OnBlock(verdict.Entry());
    }
    done(local(BlockTTL, BlockV4));
    return;
  }
  forward(std::move(query), tcp, *header, std::move(*question), std::move(done));
}

Server::Answer Server::Handle(dnswire::View query, bool tcp) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  HandleAsync(dnswire::Bytes(query.begin(), query.end()), tcp,
              [p](Answer a) { p->set_value(std::move(a)); });
  return f.get();
}

void Server::forward(dnswire::Bytes query, bool tcp, const dnswire::Header& header,
                     dnswire::Question question, Done done) {
  auto race = std::make_shared<Race>();
  race->order = order();
  const std::size_t n = race->order.size();
  if (n == 0) {
    done(dnswire::Reply(dnswire::RCodeServFail, {}, header, question));
    return;
  }
  race->query = std::make_shared<const dnswire::Bytes>(std::move(query));
  race->tcp = tcp;
  race->header = header;
  race->question = std::move(question);
  race->done = std::move(done);
  race->answered.assign(n, false);
  race->timers.resize(n);
  {
    std::lock_guard lock(race->mu);
    for (std::size_t i = 1; i < n; ++i) {
      auto& t = race->timers[i];
      t = std::make_unique<boost::asio::steady_timer>(pool_->ctx, stagger_ * static_cast<long>(i));
      t->async_wait([this, race, i](boost::system::error_code ec) {
        if (ec) {
          return;
        }
        {
          std::lock_guard attemptLock(race->mu);
          if (race->finished) {
            return;
          }
        }
        startAttempt(race, i);
      });
    }
  }
  startAttempt(race, 0);
}

void Server::startAttempt(const std::shared_ptr<Race>& race, std::size_t i) {
  auto done = [this, race, i](base::Result<dnswire::Bytes> r) { collect(race, i, std::move(r)); };
  if (race->tcp) {
    exchangeTCP(pool_->ctx, race->order[i], race->query, timeout_, std::move(done));
  } else {
    exchangeUDP(pool_->ctx, race->order[i], race->query, timeout_, std::move(done));
  }
}

void Server::collect(const std::shared_ptr<Race>& race, std::size_t i,
                     base::Result<dnswire::Bytes> result) {
  const bool ok = result.has_value() && result->size() >= dnswire::HeaderLen;
  std::vector<std::string_view> failed;
  std::string_view winner;
  Done done;
  Answer answer;
  {
    std::lock_guard lock(race->mu);
    if (race->finished) {
      return;
    }
    race->answered[i] = true;
    if (!ok) {
      failed.push_back(race->order[i]);
      if (++race->failures == race->order.size()) {
        race->finished = true;
        answer = dnswire::Reply(dnswire::RCodeServFail, {}, race->header, race->question);
      }
    } else {
      race->finished = true;
      winner = race->order[i];
      // An upstream earlier in the order that was beaten by a later one counts as failed.
      for (std::size_t j = 0; j < i; ++j) {
        if (!race->answered[j]) {
          failed.push_back(race->order[j]);
        }
      }
      answer = std::move(*result);
    }
    if (race->finished) {
      done = std::move(race->done);
      for (const auto& t : race->timers) {
        if (t) {
          t->cancel();
        }
      }
    }
  }
  if (ok) {
    mark(winner, true);
  }
  for (const std::string_view addr : failed) {
    mark(addr, false);
  }
  if (done) {
    done(std::move(answer));
  }
}

std::vector<std::string> Server::order() {
  const auto t = now();
  std::lock_guard lock(ups_->mu);
  const std::vector<std::string>& list = ups_->dyn ? *ups_->dyn : config_.Upstreams;
  return ups_->health.Order(list, t);
}

void Server::mark(std::string_view addr, bool ok) {
  const auto t = now();
  std::lock_guard lock(ups_->mu);
  ups_->health.Mark(addr, ok, t);
}

void Server::SetUpstreams(std::vector<std::string> upstreams) {
  std::lock_guard lock(ups_->mu);
  if (upstreams.empty()) {
    ups_->dyn.reset();
  } else {
    ups_->dyn = std::move(upstreams);
  }
}

}  // namespace hushgate::dnsfilter
