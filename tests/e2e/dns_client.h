// Blocking DNS exchanges with a time limit, for end-to-end tests on loopback. Linux only.
#pragma once

#include <optional>
#include <vector>

#include "dnswire/message.h"

namespace hushgate::e2e {

// One query over UDP to 127.0.0.1:port; none when no answer came within 3 s.
std::optional<dnswire::Bytes> ExchangeUDP(int port, dnswire::View query);
// Several length-prefixed queries, one after another, on one TCP connection to 127.0.0.1:port;
// the answers read so far (fewer when the connection ended or went quiet for 3 s).
std::vector<dnswire::Bytes> ExchangeTCP(int port, const std::vector<dnswire::Bytes>& queries);

}  // namespace hushgate::e2e
