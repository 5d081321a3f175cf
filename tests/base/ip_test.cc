#include "base/ip.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace hushgate::base {
namespace {

// The address as text in a fixed form (dotted quad, or eight full hex groups) to compare.
std::string show(const IP& ip) {
  char buf[64];
  if (ip.V4) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", ip.Bytes[0], ip.Bytes[1], ip.Bytes[2],
                  ip.Bytes[3]);
    return buf;
  }
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(buf, sizeof buf, "%s%02x%02x", i ? ":" : "", ip.Bytes[i], ip.Bytes[i + 1]);
    out += buf;
  }
  return out;
}

TEST(ParseIP, TakesTheStandardFormsOnly) {
  const struct {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"1.2.3", nullptr},      // Windows' own parser reads 1.2.0.3
      {"010.0.0.1", nullptr},  // and this as octal, 8.0.0.1
      {"1.2.3.256", nullptr},
      {"1.2.3.4.", nullptr},
      {".1.2.3.4", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.4 ", nullptr},
      {"0x1.2.3.4", nullptr},
      {"1.2.3.0004", nullptr},
      {"16909060", nullptr},
      {"", nullptr},
      {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
      {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
      {"2606:4700::1113", "2606:4700:0000:0000:0000:0000:0000:1113"},
      {"FE80::aB:1", "fe80:0000:0000:0000:0000:0000:00ab:0001"},
      {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
      {"1:2:3:4:5:6:7::", "0001:0002:0003:0004:0005:0006:0007:0000"},
      {"::ffff:192.0.2.1", "0000:0000:0000:0000:0000:ffff:c000:0201"},
      {"1:2:3:4:5:6:1.2.3.4", "0001:0002:0003:0004:0005:0006:0102:0304"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
      {"12345::1", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"::1.2.3", nullptr},
      {"::ffff:1.2.3.4:5", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"g::1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = ParseIP(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(show(*ip), c.want);
    }
  }
}

constexpr std::string_view kTopV6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

TEST(Complement, RangesLeftOverByThePrefixes) {
  struct Case {
    const char* name;
    bool v6;
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  };
  const std::string top6(kTopV6);
  const Case cases[] = {
      {"nothing excluded", false, {}, {"0.0.0.0-255.255.255.255"}},
      {"nothing excluded, IPv6", true, {}, {"::-" + top6}},
      {"bits below the length are ignored",
       false,
       {"10.1.2.3/8"},
       {"0.0.0.0-9.255.255.255", "11.0.0.0-255.255.255.255"}},
      {"nested prefixes",
       false,
       {"10.1.0.0/16", "10.0.0.0/8", "10.1.2.3/32"},
       {"0.0.0.0-9.255.255.255", "11.0.0.0-255.255.255.255"}},
      {"overlapping prefixes (10.0.0.0/7 is 10.0.0.0-11.255.255.255)",
       false,
       {"11.0.0.0/8", "10.0.0.0/7", "11.128.0.0/9"},
       {"0.0.0.0-9.255.255.255", "12.0.0.0-255.255.255.255"}},
      {"adjacent prefixes leave no empty range",
       false,
       {"10.0.0.0/8", "11.0.0.0/8", "11.0.0.0/8"},
       {"0.0.0.0-9.255.255.255", "12.0.0.0-255.255.255.255"}},
      {"single addresses: a gap of one is one address",
       false,
       {"1.0.0.1", "1.0.0.3/32"},
       {"0.0.0.0-1.0.0.0", "1.0.0.2", "1.0.0.4-255.255.255.255"}},
      {"the first address", false, {"0.0.0.0/32"}, {"0.0.0.1-255.255.255.255"}},
      {"a prefix reaching the top ends the list",
       false,
       {"240.0.0.0/4"},
       {"0.0.0.0-239.255.255.255"}},
      {"the top address alone", false, {"255.255.255.255"}, {"0.0.0.0-255.255.255.254"}},
      {"a prefix at the top inside another",
       true,
       {"ffff::/16", "ff00::/8"},
       {"::-feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {"IPv6 top address alone",
       true,
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
       {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"}},
      {"the whole space", false, {"0.0.0.0/0", "10.0.0.0/8"}, {}},
      {"the whole IPv6 space", true, {"::/0"}, {}},
      {"other family and texts that are not prefixes are skipped",
       false,
       {"fc00::/7", "::/0", "dns.example", "1.2.3.4/33", "1.2.3.4/-1", "1.2.3.4/08", "1.2.3.4/",
        "1.2.3.4:53", "01.2.3.4", ""},
       {"0.0.0.0-255.255.255.255"}},
      {"IPv6 text: the longest zero run is shortened",
       true,
       {"1:0:0:1::/64"},
       {"::-1::ffff:ffff:ffff:ffff", "1:0:0:2::-" + top6}},
      {"IPv6 text: the first of equal zero runs is shortened",
       true,
       {"1:0:0:1:0:0:1:1"},
       {"::-1::1:0:0:1:0", "1::1:0:0:1:2-" + top6}},
      {"IPv6 text: a single zero group stays",
       true,
       {"::/1", "8000:0:1::/48"},
       {"8000::-8000::ffff:ffff:ffff:ffff:ffff", "8000:0:2::-" + top6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Complement(c.v6, c.prefixes), c.want);
  }
}

}  // namespace
}  // namespace hushgate::base
