#include "fakewin/reach.h"

#include <charconv>
#include <vector>

#include <gtest/gtest.h>

#include "base/ip.h"
#include "base/strings.h"
#include "fakewin/firewall.h"

namespace hushgate::fakewin {
namespace {

// The values of every "key=value" field of a rule text with that key, in order.
std::vector<std::string_view> fieldsOf(std::string_view rule, std::string_view key) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < rule.size()) {
    const auto bar = rule.find('|', at);
    const std::string_view field =
        rule.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at);
    if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == '=') {
      out.push_back(field.substr(key.size() + 1));
    }
    if (bar == std::string_view::npos) {
      break;
    }
    at = bar + 1;
  }
  return out;
}

bool number(std::string_view s, int& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool portTaken(std::string_view item, std::uint16_t port) {
  int lo = 0;
  int hi = 0;
  const auto dash = item.find('-');
  if (dash == std::string_view::npos) {
    return !number(item, lo) || lo == port;  // what cannot be read takes it
  }
  if (!number(item.substr(0, dash), lo) || !number(item.substr(dash + 1), hi)) {
    return true;
  }
  return lo <= port && port <= hi;
}

// Bytes of the address in the family's own length.
std::vector<std::uint8_t> bytesOf(const base::IP& ip) {
  return {ip.Bytes.begin(), ip.Bytes.begin() + (ip.V4 ? 4 : 16)};
}

bool addressTaken(std::string_view item, const base::IP& ip) {
  const std::vector<std::uint8_t> want = bytesOf(ip);
  if (const auto dash = item.find('-'); dash != std::string_view::npos) {
    const auto lo = base::ParseIP(item.substr(0, dash));
    const auto hi = base::ParseIP(item.substr(dash + 1));
    if (!lo || !hi) {
      return true;  // a keyword or something not modelled
    }
    return bytesOf(*lo) <= want && want <= bytesOf(*hi);
  }
  if (const auto slash = item.find('/'); slash != std::string_view::npos) {
    const auto net = base::ParseIP(item.substr(0, slash));
    int len = 0;
    if (!net || !number(item.substr(slash + 1), len)) {
      return true;
    }
    const std::vector<std::uint8_t> n = bytesOf(*net);
    for (int bit = 0; bit < len && bit < static_cast<int>(n.size()) * 8; ++bit) {
      const int byte = bit / 8;
      const int mask = 0x80 >> (bit % 8);
      if ((n[byte] & mask) != (want[byte] & mask)) {
        return false;
      }
    }
    return true;
  }
  const auto one = base::ParseIP(item);
  return !one || bytesOf(*one) == want;
}

bool blocks(std::string_view rule, Proto proto, const base::IP& ip, std::uint16_t port) {
  const auto only = [&](std::string_view key, std::string_view value) {
    const auto v = fieldsOf(rule, key);
    return v.size() == 1 && v[0] == value;
  };
  if (!only("Active", "TRUE") || !only("Action", "Block") || !only("Dir", "Out")) {
    return false;
  }
  if (const auto p = fieldsOf(rule, "Protocol"); !p.empty()) {
    int n = 0;
    if (!number(p[0], n) || n != static_cast<int>(proto)) {
      return false;
    }
  }
  if (const auto ports = fieldsOf(rule, "RPort"); !ports.empty()) {
    bool any = false;
    for (std::string_view item : ports) {
      any = any || portTaken(item, port);
    }
    if (!any) {
      return false;
    }
  }
  const auto v4 = fieldsOf(rule, "RA4");
  const auto v6 = fieldsOf(rule, "RA6");
  if (v4.empty() && v6.empty()) {
    return true;  // any address
  }
  bool any = false;
  for (std::string_view item : ip.V4 ? v4 : v6) {
    any = any || addressTaken(item, ip);
  }
  return any;
}

}  // namespace

std::optional<std::string> OutboundBlockedBy(Machine& m, Proto proto, std::string_view ip,
                                             std::uint16_t port) {
  const auto addr = base::ParseIP(ip);
  EXPECT_TRUE(addr) << "not an address: " << ip;
  if (!addr) {
    return std::string("(not an address)");
  }
  for (const auto& [value, rule] : FirewallStore(m)) {
    if (blocks(rule, proto, *addr, port)) {
      const auto names = fieldsOf(rule, "Name");
      return names.empty() ? value : std::string(names[0]);
    }
  }
  return std::nullopt;
}

}  // namespace hushgate::fakewin
