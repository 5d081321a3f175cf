#include "os/net.h"

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

namespace hushgate::os {

boost::system::error_code PrepareListener(boost::asio::ip::tcp::acceptor& acc) {
  boost::system::error_code ec;
  acc.set_option(boost::asio::socket_base::reuse_address(true), ec);
  return ec;
}

boost::system::error_code PrepareListener(boost::asio::ip::udp::socket&) {
  return {};
}

bool AddressHeld(const boost::system::error_code& ec) {
  return ec == boost::asio::error::address_in_use;
}

}  // namespace hushgate::os
