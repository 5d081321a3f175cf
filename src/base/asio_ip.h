// ParseIP for the modules that speak Asio: the address in Asio's form; the exclusive bind of
// their listeners, and how a bind refused for another holder of the address is told.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#if defined(_WIN32)
#include <boost/asio/detail/socket_option.hpp>
#endif

#include "base/error.h"
#include "base/ip.h"

namespace hushgate::base {

[[nodiscard]] inline std::optional<boost::asio::ip::address> ParseAsioIP(std::string_view text) {
  const auto ip = ParseIP(text);
  if (!ip) {
    return std::nullopt;
  }
  if (ip->V4) {
    return boost::asio::ip::address(boost::asio::ip::address_v4(ip->V4Bytes()));
  }
  return boost::asio::ip::address(boost::asio::ip::address_v6(ip->Bytes));
}

// A bind refused because another socket holds the address: another program serves it.
inline constexpr Fixed ErrAddressHeld{"the address is held by another program"};

// Whether a bind error means that another socket holds the address: "in use", and on Windows
// also "access denied", its answer when the holder bound it exclusively. (On Linux "access
// denied" means a privileged port, not a holder.)
[[nodiscard]] inline bool AddressHeld(const boost::system::error_code& ec) {
#if defined(_WIN32)
  if (ec == boost::asio::error::access_denied) {
    return true;
  }
#endif
  return ec == boost::asio::error::address_in_use;
}

#if defined(_WIN32)
// SO_EXCLUSIVEADDRUSE (~SO_REUSEADDR): set before the bind, no other socket may bind the same
// address afterwards, whatever options it sets.
using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, ~SO_REUSEADDR>;
#endif

}  // namespace hushgate::base
