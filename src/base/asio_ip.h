// ParseIP for the modules that speak Asio: the address in Asio's form; and the exclusive bind
// of their listeners.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#if defined(_WIN32)
#include <boost/asio/detail/socket_option.hpp>
#endif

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

#if defined(_WIN32)
// SO_EXCLUSIVEADDRUSE (~SO_REUSEADDR): set before the bind, no other socket may bind the same
// address afterwards, whatever options it sets.
using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, ~SO_REUSEADDR>;
#endif

}  // namespace hushgate::base
