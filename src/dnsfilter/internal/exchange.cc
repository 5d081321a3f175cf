#include "dnsfilter/internal/exchange.h"

#include <array>
#include <charconv>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/asio_ip.h"
#include "base/strings.h"

namespace hushgate::dnsfilter {
namespace {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Keeps only the message text; the error_code itself is not carried along.
base::Error ioError(std::string_view what, const boost::system::error_code& ec) {
  return base::Errorf("{}: {}", what, ec.message());
}

// Marks an exchange finished and ends its timer and socket. False when it had finished
// already; then nothing is touched.
template <typename Socket>
bool endOnce(bool& finished, boost::asio::steady_timer& timer, Socket& sock) {
  if (finished) {
    return false;
  }
  finished = true;
  timer.cancel();
  boost::system::error_code ignored;
  sock.close(ignored);
  return true;
}

// One exchange's state. Every handler runs on its strand, so the socket, the timer and
// `finished` are only touched there.
template <typename Socket>
struct Exchange : std::enable_shared_from_this<Exchange<Socket>> {
  Exchange(boost::asio::io_context& ctx, std::string_view address,
           std::shared_ptr<const dnswire::Bytes> q, ExchangeDone d)
      : strand(boost::asio::make_strand(ctx)),
        sock(strand),
        timer(strand),
        addr(address),
        query(std::move(q)),
        done(std::move(d)) {}

  void finish(base::Result<dnswire::Bytes>&& r) {
    if (!endOnce(finished, timer, sock)) {
      return;
    }
    const ExchangeDone d = std::move(done);
    d(std::move(r));
  }

  void fail(std::string_view op, const boost::system::error_code& ec) {
    finish(std::unexpected(ioError(fmt::format("{} {}", op, addr), ec)));
  }

  void fail(std::string_view op, const base::Error& err) {
    finish(std::unexpected(base::Wrap(err, fmt::format("{} {}", op, addr))));
  }

  // An expiry already queued when finish cancels the timer still arrives without an error;
  // `finished` then makes its call harmless.
  void armTimer(base::Duration timeout) {
    timer.expires_after(timeout);
    timer.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) {
        self->finish(
            std::unexpected(base::Wrap(ErrTimeout, fmt::format("exchange with {}", self->addr))));
      }
    });
  }

  // Declared before the socket and timer, which are constructed from it.
  Strand strand;
  Socket sock;
  boost::asio::steady_timer timer;
  std::string addr;
  std::shared_ptr<const dnswire::Bytes> query;
  ExchangeDone done;
  bool finished = false;
};

}  // namespace

base::Result<HostPort> ParseHostPort(std::string_view text) {
  const auto hp = base::SplitHostPort(text);
  const auto addr = hp ? base::ParseAsioIP(hp->first) : std::nullopt;
  if (!addr) {
    return base::Fail(base::Wrap(ErrBadAddress, fmt::format("dnsfilter: address \"{}\"", text)));
  }
  return HostPort{.Addr = *addr, .Port = static_cast<std::uint16_t>(hp->second)};
}

std::string FormatHostPort(const boost::asio::ip::address& addr, std::uint16_t port) {
  return base::JoinHostPort(addr.to_string(), port);
}

void writeTCP(boost::asio::ip::tcp::socket& sock, const dnswire::Bytes& msg,
              std::function<void(boost::system::error_code)> done) {
  if (msg.size() > 0xFFFF) {
    // Unlike the outcomes of the write itself, this one calls `done` before writeTCP returns.
    done(boost::asio::error::message_size);
    return;
  }
  // The handler shares this copy, so the bytes last until the write ends and `msg` may go once
  // writeTCP returns.
  auto framed = std::make_shared<dnswire::Bytes>();
  framed->reserve(2 + msg.size());
  // High byte first: a 300-byte message is preceded by 1 and 44.
  framed->push_back(static_cast<std::uint8_t>(msg.size() >> 8));
  framed->push_back(static_cast<std::uint8_t>(msg.size() & 0xFF));
  framed->insert(framed->end(), msg.begin(), msg.end());
  boost::asio::async_write(
      sock, boost::asio::buffer(*framed),
      [framed, done = std::move(done)](boost::system::error_code ec, std::size_t) { done(ec); });
}

void readTCP(boost::asio::ip::tcp::socket& sock,
             std::function<void(base::Result<dnswire::Bytes>)> done) {
  auto len = std::make_shared<std::array<std::uint8_t, 2>>();
  // Completes only with both bytes or an error, so a peer that closes between messages is reported
  // as a failed read.
  boost::asio::async_read(
      sock, boost::asio::buffer(*len),
      [&sock, len, done = std::move(done)](boost::system::error_code ec, std::size_t) mutable {
        if (ec) {
          done(std::unexpected(ioError("read", ec)));
          return;
        }
        // Two bytes give at most 65535, which bounds the allocation below.
        const std::size_t n = (std::size_t{(*len)[0]} << 8) | (*len)[1];
        if (n == 0) {
          done(base::Fail(ErrEmptyMessage));
          return;
        }
        auto body = std::make_shared<dnswire::Bytes>(n);
        boost::asio::async_read(
            sock, boost::asio::buffer(*body),
            [body, done = std::move(done)](boost::system::error_code ec2, std::size_t) {
              if (ec2) {
                done(std::unexpected(ioError("read", ec2)));
                return;
              }
              done(std::move(*body));
            });
      });
}

namespace {

// One UDP exchange. It has no strand: the query is sent right away on the caller's thread (a
// hand-over to another thread would cost each forwarded query a wake-up), and the receive and
// the time-out, which may complete on two threads at once, meet under `mu`.
struct udpExchange : std::enable_shared_from_this<udpExchange> {
  udpExchange(boost::asio::io_context& ctx, std::string_view address, ExchangeDone d)
      : sock(ctx), timer(ctx), addr(address), done(std::move(d)) {}

  // Ends the exchange once; `done` runs outside the lock.
  void finish(base::Result<dnswire::Bytes>&& r) {
    {
      std::lock_guard lock(mu);
      if (!endOnce(finished, timer, sock)) {
        return;
      }
    }
    const ExchangeDone d = std::move(done);
    d(std::move(r));
  }

  std::mutex mu;  // guards sock, timer and finished once the exchange has started
  boost::asio::ip::udp::socket sock;
  boost::asio::steady_timer timer;
  std::string addr;
  ExchangeDone done;
  // One byte more than an answer may have, so that a longer one is seen as longer (or, on
  // Windows, fails as cut) and refused rather than relayed cut.
  std::array<std::uint8_t, MaxUDPMessage + 1> buf;
  bool finished = false;
};

}  // namespace

void exchangeUDP(boost::asio::io_context& ctx, std::string_view addr,
                 std::shared_ptr<const dnswire::Bytes> query, base::Duration timeout,
                 ExchangeDone done) {
  auto ex = std::make_shared<udpExchange>(ctx, addr, std::move(done));
  // A failure before the exchange is under way is reported from the io_context, as promised.
  const auto failNow = [&](base::Error err) {
    // Posting is also needed because the failures below occur with `mu` held: finish takes the
    // same mutex and would deadlock if called directly.
    boost::asio::post(
        ctx, [ex, err = std::move(err)]() mutable { ex->finish(std::unexpected(std::move(err))); });
  };
  const auto hp = ParseHostPort(addr);
  if (!hp) {
    failNow(hp.error());
    return;
  }
  const boost::asio::ip::udp::endpoint ep(hp->Addr, hp->Port);
  // Held until the function returns: a timer handler that fires early on another thread waits in
  // finish until the receive has been started too, so the socket is never used from both at once.
  std::lock_guard lock(ex->mu);
  boost::system::error_code ec;
  ex->sock.open(ep.protocol(), ec);
  if (!ec) {
    // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other addresses
    // are not delivered here.
    ex->sock.connect(ep, ec);
  }
  if (ec) {
    failNow(ioError(fmt::format("dial udp {}", addr), ec));
    return;
  }
  // A datagram to a connected socket leaves at once or fails: no need to wait for it.
  ex->sock.send(boost::asio::buffer(*query), 0, ec);
  if (ec) {
    failNow(ioError(fmt::format("write udp {}", addr), ec));
    return;
  }
  ex->timer.expires_after(timeout);
  ex->timer.async_wait([ex](boost::system::error_code waitErr) {
    if (!waitErr) {
      ex->finish(
          std::unexpected(base::Wrap(ErrTimeout, fmt::format("exchange with {}", ex->addr))));
    }
  });
  // An answer that arrives before this call waits in the socket's receive buffer, so sending first
  // loses nothing.
  ex->sock.async_receive(
      boost::asio::buffer(ex->buf), [ex](boost::system::error_code recvErr, std::size_t n) {
        if (recvErr) {
          ex->finish(std::unexpected(ioError(fmt::format("read udp {}", ex->addr), recvErr)));
        } else if (n > MaxUDPMessage) {
          ex->finish(std::unexpected(
              ioError(fmt::format("read udp {}", ex->addr), boost::asio::error::message_size)));
        } else {
          ex->finish(dnswire::Bytes(ex->buf.begin(), ex->buf.begin() + n));
        }
      });
}

void exchangeTCP(boost::asio::io_context& ctx, std::string_view addr,
                 std::shared_ptr<const dnswire::Bytes> query, base::Duration timeout,
                 ExchangeDone done) {
  using Ex = Exchange<boost::asio::ip::tcp::socket>;
  auto ex = std::make_shared<Ex>(ctx, addr, std::move(query), std::move(done));
  // Posting moves the start onto the strand and ensures that even a bad address is reported after
  // exchangeTCP has returned.
  boost::asio::post(ex->strand, [ex, timeout] {
    const auto hp = ParseHostPort(ex->addr);
    if (!hp) {
      ex->finish(std::unexpected(hp.error()));
      return;
    }
    // Armed once, before connecting, so one time-out covers the connect, the write and the read
    // together.
    ex->armTimer(timeout);
    ex->sock.async_connect(
        boost::asio::ip::tcp::endpoint(hp->Addr, hp->Port), [ex](boost::system::error_code ec) {
          // The time-out may win while a successful connect is already queued; going on would then
          // write to a closed socket. The write handler checks for the same reason.
          if (ex->finished) {
            return;
          }
          if (ec) {
            ex->fail("dial tcp", ec);
            return;
          }
          writeTCP(ex->sock, *ex->query, [ex](boost::system::error_code writeErr) {
            if (ex->finished) {
              return;
            }
            if (writeErr) {
              ex->fail("write tcp", writeErr);
              return;
            }
            readTCP(ex->sock, [ex](base::Result<dnswire::Bytes> answer) {
              // No check of `finished` is needed here: nothing further is started, and finish
              // ignores a late result.
              if (answer) {
                ex->finish(std::move(answer));
              } else {
                ex->fail("read tcp", answer.error());
              }
            });
          });
        });
  });
}

}  // namespace hushgate::dnsfilter
