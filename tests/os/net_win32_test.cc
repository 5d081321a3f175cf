#include <winsock2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "os/net.h"

namespace hushgate::os {
namespace {

namespace asio = boost::asio;

// Whether the socket holds its address exclusively, as the system reports it.
bool exclusive(SOCKET s) {
  BOOL on = FALSE;
  int size = sizeof(on);
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&on), &size), 0)
      << WSAGetLastError();
  return on != FALSE;
}

// Under Wine a second bind is refused even without the option (it does not share an address
// with a socket that asks to reuse it, as Windows does), so the option itself is read back.
TEST(PrepareListener, HoldsTCPAndUDPAddressesExclusively) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc(ctx, asio::ip::tcp::v4());
  EXPECT_FALSE(exclusive(acc.native_handle()));
  ASSERT_FALSE(PrepareListener(acc));
  EXPECT_TRUE(exclusive(acc.native_handle()));

  asio::ip::udp::socket sock(ctx, asio::ip::udp::v4());
  EXPECT_FALSE(exclusive(sock.native_handle()));
  ASSERT_FALSE(PrepareListener(sock));
  EXPECT_TRUE(exclusive(sock.native_handle()));
}

}  // namespace
}  // namespace hushgate::os
