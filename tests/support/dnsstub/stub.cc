/*
 * Binds a UDP socket and a TCP acceptor to one port and answers DNS queries on both from a single
 * io_context thread. Start binds, queues the first receive and accept, and only then launches the
 * thread; after that the handlers queue their own successors. Both transports pass the raw query
 * to answer, which picks the reply by mode, and send it through later, which applies the delay.
 * The handlers share the sockets, buffer and sender without locks because they run on that one
 * thread; the query counter is atomic because other threads read it.
 */
#include "dnsstub/stub.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "dnswire/message.h"

namespace hushgate::dnsstub {
namespace {

// Splits at the last colon, so "[::1]:53" gives host "::1" and port 53. The host must be a literal
// address, as names are not resolved.
base::Result<boost::asio::ip::udp::endpoint> parseAddr(std::string_view text) {
  const auto bad = [&] { return base::Fail(base::Errorf("dnsstub: bad address \"{}\"", text)); };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return bad();
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Trailing text such as "53x" leaves end short of the text's end, and "65536" overflows the
  // 16-bit port and sets ec.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
    return bad();
  }
  boost::system::error_code addrErr;
  const auto addr = boost::asio::ip::make_address(std::string(host), addrErr);
  if (addrErr) {
    return bad();
  }
  return boost::asio::ip::udp::endpoint(addr, port);
}

// One TCP connection. Pending handlers hold it by shared_ptr, so the socket closes when the last
// of them is gone.
struct Conn {
  explicit Conn(boost::asio::ip::tcp::socket s) : sock(std::move(s)) {}
  boost::asio::ip::tcp::socket sock;
  std::array<std::uint8_t, 2> len{};
  dnswire::Bytes body;
};

}  // namespace

struct Stub::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  // An empty result means nothing is sent. A readable header with an unreadable question gets
  // SERVFAIL before the mode is looked at.
  std::optional<dnswire::Bytes> answer(dnswire::View query) const {
    const auto h = dnswire::ParseHeader(query);
    if (!h) {
      return std::nullopt;
    }
    const auto q = dnswire::ParseQuestion(query);
    if (!q) {
      return dnswire::ServFail(*h);
    }
    switch (opts.Reply) {
      case Mode::Silent:
        return std::nullopt;
      case Mode::ServFail:
        return dnswire::Reply(dnswire::RCodeServFail, {}, *h, *q);
      case Mode::NXDomain:
        return dnswire::Reply(dnswire::RCodeNXDomain, {}, *h, *q);
      case Mode::Short: {
        dnswire::Bytes m = dnswire::Reply(dnswire::RCodeNoError, {}, *h, *q);
        // A DNS header takes 12 bytes, so 11 leave even the header incomplete.
        m.resize(11);
        return m;
      }
      case Mode::Answer:
      case Mode::Long:
      default: {
        std::vector<dnswire::Record> answers;
        if (q->Type == dnswire::TypeA) {
          answers.push_back(dnswire::Record::A(opts.A, opts.TTL));
        }
        dnswire::Bytes m = dnswire::Reply(dnswire::RCodeNoError, answers, *h, *q);
        if (opts.Reply == Mode::Long) {
          // The zeros follow the finished message, whose header still counts only the real
          // records.
          m.resize(5000, 0);
        }
        return m;
      }
    }
  }

  // Runs `send` now or after the delay.
  template <typename F>
  void later(F send) {
    if (opts.Delay <= base::Duration::zero()) {
      send();
      return;
    }
    // The handler holds the timer's own pointer; without that the timer would die when later
    // returns, cancelling the wait.
    auto t = std::make_shared<boost::asio::steady_timer>(ctx, opts.Delay);
    t->async_wait([t, send = std::move(send)](boost::system::error_code ec) {
      if (!ec) {
        send();
      }
    });
  }

  void receive() {
    // One receive is pending at a time, so a single buffer and sender are enough; both must
    // outlive the operation, hence members.
    udp.async_receive_from(boost::asio::buffer(buf), sender,
                           [this](boost::system::error_code ec, std::size_t n) {
                             if (ec) {
                               // A passing error, such as a port-unreachable report for an earlier
                               // reply, must not end the loop; a closed socket or an aborted
                               // operation does.
                               if (udp.is_open() && ec != boost::asio::error::operation_aborted) {
                                 receive();
                               }
                               return;
                             }
                             queries.fetch_add(1, std::memory_order_relaxed);
                             if (auto a = answer(dnswire::View(buf.data(), n))) {
                               // The reply and its destination are copied into the callback,
                               // because the next datagram may overwrite sender before a delayed
                               // send runs.
                               later([this, to = sender, msg = std::move(*a)] {
                                 boost::system::error_code ignored;
                                 udp.send_to(boost::asio::buffer(msg), to, 0, ignored);
                               });
                             }
                             // Queued only after answer has finished with buf, which the next
                             // datagram overwrites.
                             receive();
                           });
  }

  void accept() {
    tcp.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) {
        if (tcp.is_open() && ec != boost::asio::error::operation_aborted) {
          accept();
        }
        return;
      }
      readMessage(std::make_shared<Conn>(std::move(s)));
      accept();
    });
  }

  // Over TCP each DNS message follows a two-byte big-endian length. After a message the method
  // calls itself for the next one, so a client can send several queries on one connection; an
  // error or a zero length ends the reading.
  void readMessage(const std::shared_ptr<Conn>& c) {
    boost::asio::async_read(
        c->sock, boost::asio::buffer(c->len), [this, c](boost::system::error_code ec, std::size_t) {
          // Bytes 0x01 0x2C give 256 + 44 = 300.
          const std::size_t n = (std::size_t{c->len[0]} << 8) | c->len[1];
          if (ec || n == 0) {
            return;
          }
          c->body.resize(n);
          boost::asio::async_read(c->sock, boost::asio::buffer(c->body),
                                  [this, c](boost::system::error_code ec2, std::size_t) {
                                    if (ec2) {
                                      return;
                                    }
                                    queries.fetch_add(1, std::memory_order_relaxed);
                                    if (auto a = answer(c->body)) {
                                      // Length and reply share one buffer and go out in one write;
                                      // a 5000-byte reply is prefixed with 0x13 0x88.
                                      auto framed = std::make_shared<dnswire::Bytes>(2 + a->size());
                                      (*framed)[0] = static_cast<std::uint8_t>(a->size() >> 8);
                                      (*framed)[1] = static_cast<std::uint8_t>(a->size() & 0xFF);
                                      std::copy(a->begin(), a->end(), framed->begin() + 2);
                                      later([c, framed] {
                                        // The completion handler does nothing but keep the
                                        // connection and the buffer alive until the write ends.
                                        boost::asio::async_write(
                                            c->sock, boost::asio::buffer(*framed),
                                            [c, framed](boost::system::error_code, std::size_t) {});
                                      });
                                    }
                                    readMessage(c);
                                  });
        });
  }

  Options opts;
  // Declared before the sockets, so it is built before them and destroyed after them.
  boost::asio::io_context ctx;
  boost::asio::ip::udp::socket udp{ctx};
  boost::asio::ip::tcp::acceptor tcp{ctx};
  // Larger than any UDP payload, so no datagram is cut off.
  std::array<std::uint8_t, 65536> buf{};
  boost::asio::ip::udp::endpoint sender;
  std::atomic<std::uint64_t> queries{0};
  // Written before the thread starts and not changed later, so it can be read without a lock.
  std::string addr;
  std::thread thread;
};

base::Result<std::unique_ptr<Stub>> Stub::Start(Options opts) {
  const auto ep = parseAddr(opts.Addr);
  if (!ep) {
    return std::unexpected(ep.error());
  }
  auto impl = std::make_unique<Impl>(std::move(opts));
  boost::system::error_code ec;
  // With port 0 the UDP port is picked first; if TCP cannot have the same one, pick again.
  for (int tries = 0;; ++tries) {
    boost::system::error_code ignored;
    // A retry must drop the previous UDP port before opening again; on the first pass there is
    // nothing to close.
    impl->udp.close(ignored);
    impl->tcp.close(ignored);
    impl->udp.open(ep->protocol(), ec);
    if (!ec) {
      impl->udp.bind(*ep, ec);
    }
    if (ec) {
      return base::Fail(base::Errorf("dnsstub: listen udp {}: {}", impl->opts.Addr, ec.message()));
    }
    // Asks the socket for its real port, which differs from the requested one when that was 0.
    const auto bound = impl->udp.local_endpoint(ec);
    const boost::asio::ip::tcp::endpoint tep(bound.address(), bound.port());
    impl->tcp.open(tep.protocol(), ec);
    if (!ec) {
      impl->tcp.bind(tep, ec);
    }
    if (!ec) {
      impl->tcp.listen(boost::asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      impl->addr = bound.address().is_v6()
                       ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                       : fmt::format("{}:{}", bound.address().to_string(), bound.port());
      break;
    }
    // Another try cannot help a fixed port. Port 0 gets 21 attempts, tries 0 to 20.
    if (ep->port() != 0 || tries >= 20) {
      return base::Fail(base::Errorf("dnsstub: listen tcp {}: {}", impl->opts.Addr, ec.message()));
    }
  }
  // Work must be queued before the thread starts, because run returns at once when there is none.
  impl->receive();
  impl->accept();
  // Moving the unique_ptr into the Stub leaves the Impl at the same address, so the pointer stays
  // valid until the destructor has joined the thread.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    try {
      raw->ctx.run();
    } catch (...) {
      // A test peer: stop serving rather than take the test process down.
    }
  });
  return std::unique_ptr<Stub>(new Stub(std::move(impl)));
}

Stub::Stub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stub::~Stub() {
  // The thread must be joined before impl_ is destroyed, since its handlers use the Impl. Replies
  // still waiting for their delay are dropped.
  impl_->ctx.stop();
  impl_->thread.join();
}

const std::string& Stub::Addr() const {
  return impl_->addr;
}

std::uint64_t Stub::Queries() const {
  return impl_->queries.load();
}

base::Result<Mode> ParseMode(std::string_view text) {
  if (text == "answer") {
    return Mode::Answer;
  }
  if (text == "silent") {
    return Mode::Silent;
  }
  if (text == "servfail") {
    return Mode::ServFail;
  }
  if (text == "nxdomain") {
    return Mode::NXDomain;
  }
  if (text == "short") {
    return Mode::Short;
  }
  if (text == "long") {
    return Mode::Long;
  }
  return base::Fail(base::Errorf("dnsstub: unknown mode \"{}\"", text));
}

base::Result<base::Duration> ParseDelay(std::string_view text) {
  // Needs its own case, because a number without a unit gets scale 0 below and is refused.
  if (text == "0") {
    return base::Duration::zero();
  }
  std::size_t i = 0;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) {
    ++i;
  }
  const std::string_view number = text.substr(0, i);
  const std::string_view unit = text.substr(i);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Nanoseconds per unit; 0 marks an unknown unit.
  const double scale = unit == "ns"   ? 1
                       : unit == "us" ? 1e3
                       : unit == "ms" ? 1e6
                       : unit == "s"  ? 1e9
                       : unit == "m"  ? 60e9
                                      : 0;
  // "1.2.3s" fails because parsing stops at the second dot, and "-1s" because its number part is
  // empty.
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || scale == 0) {
    return base::Fail(base::Errorf("dnsstub: bad duration \"{}\"", text));
  }
  // "1.5s" becomes 1.5 * 1e9 = 1500000000 ns; a fraction of a nanosecond is cut off.
  return base::Duration(static_cast<std::int64_t>(value * scale));
}

}  // namespace hushgate::dnsstub
