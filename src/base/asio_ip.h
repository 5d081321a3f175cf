// ParseIP for the modules that speak Asio: the address in Asio's form, and the error of a bind
// refused for another holder of the address (os::AddressHeld tells it from the system's error).
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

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

}  // namespace hushgate::base
