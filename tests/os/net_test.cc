#include "os/net.h"

#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <gtest/gtest.h>

namespace hushgate::os {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

const asio::ip::address loopback = asio::ip::make_address_v4("127.0.0.1");

// A listener held the platform's way on a port of loopback that the system picks.
struct tcpHolder {
  explicit tcpHolder(asio::io_context& ctx) : acc(ctx) {
    acc.open(tcp::v4());
    EXPECT_FALSE(PrepareListener(acc));
    acc.bind(tcp::endpoint(loopback, 0));
    acc.listen();
  }
  std::uint16_t port() const { return acc.local_endpoint().port(); }
  tcp::acceptor acc;
};

struct udpHolder {
  explicit udpHolder(asio::io_context& ctx) : sock(ctx) {
    sock.open(udp::v4());
    EXPECT_FALSE(PrepareListener(sock));
    sock.bind(udp::endpoint(loopback, 0));
  }
  std::uint16_t port() const { return sock.local_endpoint().port(); }
  udp::socket sock;
};

// Another program's socket, with or without asking to share the address, gets no bind on a
// held address, and the refusal reads as "held by another".
TEST(PrepareListener, NoOtherSocketMayBindTheAddress) {
  struct Case {
    std::string_view name;
    bool udp;
    bool otherReuses;
  };
  constexpr Case cases[] = {
      {"tcp, plain second socket", false, false},
      {"tcp, second socket asks to reuse the address", false, true},
      {"udp, plain second socket", true, false},
      {"udp, second socket asks to reuse the address", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    error_code ec;
    if (c.udp) {
      udpHolder held(ctx);
      udp::socket other(ctx, udp::v4());
      other.set_option(asio::socket_base::reuse_address(c.otherReuses));
      other.bind(udp::endpoint(loopback, held.port()), ec);
    } else {
      tcpHolder held(ctx);
      tcp::acceptor other(ctx, tcp::v4());
      other.set_option(asio::socket_base::reuse_address(c.otherReuses));
      other.bind(tcp::endpoint(loopback, held.port()), ec);
      if (!ec) {
        other.listen(asio::socket_base::max_listen_connections, ec);
      }
    }
    ASSERT_TRUE(ec) << "the second socket took the address";
    EXPECT_TRUE(AddressHeld(ec)) << ec.message();
  }
}

TEST(AddressHeld, NotForAnAddressThisMachineLacks) {
  asio::io_context ctx;
  tcp::acceptor acc(ctx, tcp::v4());
  ASSERT_FALSE(PrepareListener(acc));
  error_code ec;
  acc.bind(tcp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 0), ec);
  ASSERT_TRUE(ec);
  EXPECT_FALSE(AddressHeld(ec)) << ec.message();
}

#if !defined(_WIN32)
// A server restarted while a connection it closed lingers in TIME_WAIT listens again at once,
// where a socket without the options is refused.
TEST(PrepareListener, RestartListensBesideALingeringConnection) {
  asio::io_context ctx;
  std::uint16_t port = 0;
  {
    tcpHolder first(ctx);
    port = first.port();
    tcp::socket client(ctx);
    client.connect(tcp::endpoint(loopback, port));
    tcp::socket served = first.acc.accept();
    served.close();  // the server closes first, so its side lingers
    char byte = 0;
    error_code eof;
    asio::read(client, asio::buffer(&byte, 1), eof);
    ASSERT_EQ(eof, asio::error::eof);
  }
  const tcp::endpoint ep(loopback, port);
  error_code ec;
  tcp::acceptor plain(ctx, tcp::v4());
  plain.bind(ep, ec);
  ASSERT_TRUE(ec) << "no connection lingered: the case shows nothing";

  tcp::acceptor again(ctx, tcp::v4());
  ASSERT_FALSE(PrepareListener(again));
  again.bind(ep, ec);
  EXPECT_FALSE(ec) << ec.message();
}
#endif

}  // namespace
}  // namespace hushgate::os
