// Listening sockets the platform's way: while a listener holds its address no other socket may
// take it, and on Linux a restarted server listens again at once. The functions touch only the
// socket or error they are given; any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace hushgate::os {

// Sets the options of an opened, not yet bound TCP listener. Windows: SO_EXCLUSIVEADDRUSE, so
// that no other socket may bind the address afterwards, whatever options it sets. Linux:
// SO_REUSEADDR, which only lets a restart listen while old connections linger in TIME_WAIT (a
// second listener on the address is still refused). Returns the system's error, if any.
[[nodiscard]] boost::system::error_code PrepareListener(boost::asio::ip::tcp::acceptor& acc);

// The same for an opened, not yet bound UDP socket. Windows: SO_EXCLUSIVEADDRUSE, else a
// program of the same account could bind the port too and take datagrams. Linux: nothing,
// which already refuses a second bind; SO_REUSEADDR there would let a second socket that sets
// it too bind the address and take datagrams.
[[nodiscard]] boost::system::error_code PrepareListener(boost::asio::ip::udp::socket& sock);

// Whether a bind error means that another socket holds the address: "in use", and on Windows
// also "access denied", its answer when the holder bound it exclusively. (On Linux "access
// denied" means a privileged port, not a holder.)
[[nodiscard]] bool AddressHeld(const boost::system::error_code& ec);

}  // namespace hushgate::os
