// The exclusive listen shared by the HTTP server and the port holder.
#pragma once

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace hushgate::http::internal {

// Opens, binds and listens `acc` on `ep` exclusively, with the platform's options of
// os::PrepareListener: no other socket may bind the address afterwards, and a restart may
// listen while old connections linger. An IPv6 address takes IPv6 only.
[[nodiscard]] boost::system::error_code ListenExclusive(boost::asio::ip::tcp::acceptor& acc,
                                                        const boost::asio::ip::tcp::endpoint& ep);

// "listen tcp <addr>: <why>", wrapping base::ErrAddressHeld when `ec` says another socket
// holds the address, else ErrListen.
[[nodiscard]] base::Error ListenFailed(std::string_view addr, std::string_view why,
                                       const boost::system::error_code& ec = {});

}  // namespace hushgate::http::internal
