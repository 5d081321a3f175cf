#include "winsys/upstream.h"

#include <set>

#include <boost/asio/ip/address.hpp>

#include "base/asio_ip.h"
#include "base/ip.h"
#include "winsys/internal/upstream.h"

namespace hushgate::winsys {

std::optional<std::string> UsableUpstream(std::string_view address) {
  const auto parsed = base::ParseAsioIP(address.substr(0, address.find('%')));
  if (!parsed) {
    return std::nullopt;
  }
  boost::asio::ip::address a = *parsed;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) {
    return std::nullopt;
  }
  if (a.is_v4()) {
    if ((a.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u) {  // 169.254.0.0/16
      return std::nullopt;
    }
  } else if (a.to_v6().is_link_local() || a.to_v6().is_site_local()) {
    return std::nullopt;
  }
  return a.to_string();
}

std::optional<std::string> privateUpstream(std::string_view address) {
  auto usable = UsableUpstream(address);
  if (!usable) {
    return std::nullopt;
  }
  const auto ip = base::ParseIP(*usable);
  if (!ip) {
    return std::nullopt;
  }
  for (std::string_view range : privateRanges) {
    const auto slash = range.find('/');
    const auto net = base::ParseIP(range.substr(0, slash));
    int bits = 0;
    for (char c : range.substr(slash + 1)) {
      bits = bits * 10 + (c - '0');
    }
    if (!net || net->V4 != ip->V4) {
      continue;
    }
    bool inside = true;
    for (int i = 0; i < bits && inside; ++i) {
      const auto byte = static_cast<std::size_t>(i / 8);
      const auto mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
      inside = (ip->Bytes[byte] & mask) == (net->Bytes[byte] & mask);
    }
    if (inside) {
      return usable;
    }
  }
  return std::nullopt;
}

std::vector<std::string> ExtraUpstreams(
    const std::map<std::string, std::vector<std::string>>& learned,
    const std::vector<std::string>& ours) {
  std::set<std::string> skip;
  for (const std::string& o : ours) {
    if (const auto a = base::ParseAsioIP(o)) {
      skip.insert(a->to_string());
    }
  }
  std::set<std::string> taken;
  for (const auto& [guid, list] : learned) {
    for (const std::string& addr : list) {
      if (auto c = privateUpstream(addr); c && !skip.contains(*c)) {
        taken.insert(*c);
      }
    }
  }
  return {taken.begin(), taken.end()};
}

std::vector<std::string> UpstreamAddrs(const state::Settings& s) {
  std::vector<std::string> builtIn;
  for (std::string_view a : UpstreamV4) {
    builtIn.emplace_back(a);
  }
  for (std::string_view a : UpstreamV6) {
    builtIn.emplace_back(a);
  }
  std::vector<std::string> out;
  for (const std::string& a : builtIn) {
    out.push_back(withPort(a, DNSPort));
  }
  for (const std::string& a : ExtraUpstreams(s.LearnedDNS, builtIn)) {
    out.push_back(withPort(a, DNSPort));
  }
  return out;
}

std::string withPort(std::string_view address, std::uint16_t port) {
  if (address.find(':') != std::string_view::npos) {
    return "[" + std::string(address) + "]:" + std::to_string(port);
  }
  return std::string(address) + ":" + std::to_string(port);
}

}  // namespace hushgate::winsys
