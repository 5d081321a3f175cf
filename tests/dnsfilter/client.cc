#include "dnsfilter/client.h"

#include <array>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dnsfilter/internal/exchange.h"

namespace hushgate::dnsfilter::fixture {

std::optional<dnswire::Bytes> AskUDP(const std::string& addr,
                                     const std::vector<dnswire::Bytes>& datagrams,
                                     std::chrono::milliseconds wait) {
  const auto hp = ParseHostPort(addr);
  if (!hp) {
    return std::nullopt;
  }
  boost::asio::io_context ctx;
  boost::asio::ip::udp::socket sock(ctx);
  const boost::asio::ip::udp::endpoint ep(hp->Addr, hp->Port);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  sock.connect(ep, ec);
  for (const auto& d : datagrams) {
    sock.send(boost::asio::buffer(d), 0, ec);
  }
  dnswire::Bytes buf(65536);
  std::optional<dnswire::Bytes> out;
  sock.async_receive(boost::asio::buffer(buf), [&](boost::system::error_code err, std::size_t n) {
    if (!err) {
      buf.resize(n);
      out = buf;
    }
  });
  ctx.run_for(wait);
  return out;
}

TCPResult AskTCP(const std::string& addr, const dnswire::Bytes& raw, std::size_t want,
                 std::chrono::milliseconds wait) {
  TCPResult result;
  const auto hp = ParseHostPort(addr);
  if (!hp) {
    return result;
  }
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket sock(ctx);
  boost::system::error_code ec;
  sock.connect(boost::asio::ip::tcp::endpoint(hp->Addr, hp->Port), ec);
  if (ec) {
    return result;
  }
  boost::asio::write(sock, boost::asio::buffer(raw), ec);
  std::array<std::uint8_t, 2> len{};
  dnswire::Bytes body;
  std::function<void()> readOne = [&] {
    if (result.answers.size() == want) {
      return;
    }
    boost::asio::async_read(
        sock, boost::asio::buffer(len), [&](boost::system::error_code err, std::size_t) {
          if (err) {
            result.closed = true;
            return;
          }
          body.assign((std::size_t{len[0]} << 8) | len[1], 0);
          boost::asio::async_read(sock, boost::asio::buffer(body),
                                  [&](boost::system::error_code err2, std::size_t) {
                                    if (err2) {
                                      result.closed = true;
                                      return;
                                    }
                                    result.answers.push_back(body);
                                    readOne();
                                  });
        });
  };
  readOne();
  ctx.run_for(wait);
  return result;
}

dnswire::Bytes Framed(const std::vector<dnswire::Bytes>& msgs) {
  dnswire::Bytes out;
  for (const auto& m : msgs) {
    const std::size_t at = out.size();
    out.resize(at + 2 + m.size());
    out[at] = static_cast<std::uint8_t>(m.size() >> 8);
    out[at + 1] = static_cast<std::uint8_t>(m.size() & 0xFF);
    std::copy(m.begin(), m.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 2));
  }
  return out;
}

}  // namespace hushgate::dnsfilter::fixture
