// The probes' own DNS client: UDP to one server, no system resolver involved.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "base/asio_ip.h"
#include "dnsfilter/server.h"
#include "dnswire/message.h"
#include "winsys/internal/health.h"

namespace hushgate::winsys {
namespace {

using boost::asio::ip::udp;

// Names that always resolve: the documentation domain, then the system maker's own.
constexpr std::string_view kProbeNames[] = {"example.com", "microsoft.com"};
constexpr std::uint16_t kAddressTypes[] = {dnswire::TypeA, dnswire::TypeAAAA};
constexpr std::uint16_t kCanaryTypes[] = {dnswire::TypeA};

std::optional<udp::endpoint> parseServer(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
    return std::nullopt;
  }
  const auto addr = base::ParseAsioIP(host);
  if (!addr) {
    return std::nullopt;
  }
  return udp::endpoint(*addr, port);
}

using Accept = std::function<bool(const std::vector<dnswire::Record>&)>;

bool anyAddress(const std::vector<dnswire::Record>& answers) {
  return !answers.empty();
}

// Asks for the records of `name` of each type; true once an answer without error has records
// that `accept` takes. The queries go out at once; the wait ends at the first such answer,
// when all have been answered otherwise, or at the time limit.
bool lookupName(const udp::endpoint& server, std::string_view name, base::Duration limit,
                std::span<const std::uint16_t> types = kAddressTypes,
                const Accept& accept = anyAddress) {
  boost::asio::io_context ctx;
  udp::socket sock(ctx);
  boost::system::error_code ec;
  sock.connect(server, ec);  // only the server's replies reach this socket
  if (ec) {
    return false;
  }
  std::array<std::uint16_t, 2> ids{};
  const std::size_t asked = std::min(types.size(), ids.size());
  for (std::size_t i = 0; i < asked; ++i) {
    ids[i] = static_cast<std::uint16_t>(randombytes_uniform(65536));
    auto q = dnswire::Query(ids[i], name, types[i]);
    if (!q) {
      return false;
    }
    sock.send(boost::asio::buffer(*q), 0, ec);
    if (ec) {
      return false;
    }
  }
  bool works = false;
  int pending = static_cast<int>(asked);
  std::array<bool, 2> answered{};
  std::array<std::uint8_t, 4096> buf{};
  std::function<void()> receive = [&] {
    sock.async_receive(boost::asio::buffer(buf), [&](boost::system::error_code rec, std::size_t n) {
      if (rec) {
        return;  // refused, or cancelled: no more answers
      }
      const dnswire::View msg(buf.data(), n);
      auto h = dnswire::ParseHeader(msg);
      std::size_t which = ids.size();
      for (std::size_t i = 0; h && h->Response() && i < asked; ++i) {
        if (h->ID == ids[i] && !answered[i]) {
          which = i;
        }
      }
      if (which == ids.size()) {
        receive();
        return;
      }
      answered[which] = true;
      if (h->RCode() == dnswire::RCodeNoError) {
        auto answers = dnswire::ParseAnswers(msg);
        if (answers && accept(*answers)) {
          works = true;
          return;
        }
      }
      if (--pending > 0) {
        receive();
      }
    });
  };
  receive();
  ctx.run_for(limit);
  sock.close(ec);
  ctx.restart();
  ctx.run();  // the cancelled receive's handler
  return works;
}

}  // namespace

bool canaryVia(std::string_view server, base::Duration limit) {
  const auto ep = parseServer(server);
  if (!ep || sodium_init() < 0) {
    return false;
  }
  const std::string name = fmt::format("{:08x}{}", randombytes_random(), dnsfilter::CanarySuffix);
  const std::array<std::uint8_t, 4> want = dnsfilter::CanaryV4(name);
  return lookupName(
      *ep, name, limit, kCanaryTypes, [&want](const std::vector<dnswire::Record>& answers) {
        return std::any_of(answers.begin(), answers.end(), [&](const auto& r) {
          return r.Type == dnswire::TypeA && std::equal(want.begin(), want.end(), r.Addr.begin());
        });
      });
}

bool lookupVia(std::string_view server, base::Duration perName) {
  const auto ep = parseServer(server);
  if (!ep || sodium_init() < 0) {
    return false;
  }
  for (std::string_view name : kProbeNames) {
    if (lookupName(*ep, name, perName)) {
      return true;
    }
  }
  return false;
}

}  // namespace hushgate::winsys
