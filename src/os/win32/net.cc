#include "os/net.h"

#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/error.hpp>

namespace hushgate::os {
namespace {

using exclusiveAddressUse =
    boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;

}  // namespace

boost::system::error_code PrepareListener(boost::asio::ip::tcp::acceptor& acc) {
  boost::system::error_code ec;
  acc.set_option(exclusiveAddressUse(true), ec);
  return ec;
}

boost::system::error_code PrepareListener(boost::asio::ip::udp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(exclusiveAddressUse(true), ec);
  return ec;
}

bool AddressHeld(const boost::system::error_code& ec) {
  return ec == boost::asio::error::address_in_use || ec == boost::asio::error::access_denied;
}

}  // namespace hushgate::os
