// Small DNS clients for the filter's tests: one UDP question, and length-prefixed queries on
// one TCP connection, each bounded by a wait so that a silent server fails the test instead
// of hanging it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dnswire/message.h"

namespace hushgate::dnsfilter::fixture {

using namespace std::chrono_literals;

// Sends `datagrams` in order from one socket and returns the first datagram that comes back.
std::optional<dnswire::Bytes> AskUDP(const std::string& addr,
                                     const std::vector<dnswire::Bytes>& datagrams,
                                     std::chrono::milliseconds wait = 3000ms);

struct TCPResult {
  std::vector<dnswire::Bytes> answers;
  bool closed = false;  // the server closed the connection
};

// Connects, writes `raw` in one write, and reads length-prefixed answers until `want` arrived,
// the server closed the connection, or `wait` passed.
TCPResult AskTCP(const std::string& addr, const dnswire::Bytes& raw, std::size_t want,
                 std::chrono::milliseconds wait = 3000ms);

// `msgs` each with its 2-byte length.
dnswire::Bytes Framed(const std::vector<dnswire::Bytes>& msgs);

}  // namespace hushgate::dnsfilter::fixture
