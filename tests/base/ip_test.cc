#include "base/ip.h"

#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace hushgate::base
