// The filter's network pieces: "host:port" addresses, length-prefixed DNS over TCP, and one
// asynchronous exchange with an upstream over UDP or TCP under an overall time-out.
//
// Completion handlers run on the io_context's threads. The functions keep what they need alive
// themselves; a caller's socket passed to readTCP/writeTCP must outlive the operation and must
// not be used concurrently (keep its operations on one strand).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/time.h"
#include "dnswire/message.h"

namespace hushgate::dnsfilter {

inline constexpr base::Fixed ErrBadAddress{"not an IP address and port"};
inline constexpr base::Fixed ErrEmptyMessage{"empty dns message"};
inline constexpr base::Fixed ErrTimeout{"dnsfilter: i/o timeout"};

// Largest DNS message over UDP, in either direction: a longer query is dropped, a longer
// upstream answer fails its attempt.
inline constexpr std::size_t MaxUDPMessage = 4096;

struct HostPort {
  boost::asio::ip::address Addr;
  std::uint16_t Port = 0;
};

// "127.0.0.1:53" or "[::1]:53". The host must be an IP address: names are not looked up,
// since the system's resolver may be this very filter. Fails with ErrBadAddress (wrapped,
// naming the text).
[[nodiscard]] base::Result<HostPort> ParseHostPort(std::string_view text);

// "127.0.0.1:53" or "[::1]:53".
[[nodiscard]] std::string FormatHostPort(const boost::asio::ip::address& addr, std::uint16_t port);

// Writes a 2-byte big-endian length and `msg` in one write. Messages over 65535 bytes fail
// with message_size.
void writeTCP(boost::asio::ip::tcp::socket& sock, const dnswire::Bytes& msg,
              std::function<void(boost::system::error_code)> done);

// Reads a 2-byte big-endian length L, then exactly L bytes. L = 0 fails with ErrEmptyMessage.
void readTCP(boost::asio::ip::tcp::socket& sock,
             std::function<void(base::Result<dnswire::Bytes>)> done);

using ExchangeDone = std::function<void(base::Result<dnswire::Bytes>)>;

// One exchange with the upstream at `addr` on a new socket: connect, send `query`, read one
// answer (one datagram of at most MaxUDPMessage bytes over UDP; a length-prefixed message
// over TCP), all within `timeout`. `done` runs exactly once, never inside this call.
void exchangeUDP(boost::asio::io_context& ctx, std::string_view addr,
                 std::shared_ptr<const dnswire::Bytes> query, base::Duration timeout,
                 ExchangeDone done);
void exchangeTCP(boost::asio::io_context& ctx, std::string_view addr,
                 std::shared_ptr<const dnswire::Bytes> query, base::Duration timeout,
                 ExchangeDone done);

}  // namespace hushgate::dnsfilter
