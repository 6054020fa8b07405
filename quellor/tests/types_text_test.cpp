// Tests of the IP-literal helper.
#include <string>

#include <gtest/gtest.h>

#include "types/ip_address.h"

namespace {

// Rows list texts that must parse, with their family, and texts that must be refused. The family
// is compared only when the parse succeeds.
TEST(IpAddress, ParsesTheStandardFormsOnly) {
  struct Case {
    std::string text;
    bool ok;
    quellor::IpAddress::Family family;
  };
  using F = quellor::IpAddress::Family;
  const Case cases[] = {
      {"1.2.3.4", true, F::V4},
      {"255.255.255.255", true, F::V4},
      {"::1", true, F::V6},
      {"::", true, F::V6},
      {"2001:DB8::1", true, F::V6},
      {"::ffff:1.2.3.4", true, F::V6},
      {"1:2:3:4:5:6:7:8", true, F::V6},
      {"", false, F::V4},
      {"1.2.3", false, F::V4},
      {"10", false, F::V4},
      {"1.2.3.256", false, F::V4},
      {"01.2.3.4", false, F::V4},  // no leading zeros
      {"1::2::3", false, F::V4},
      {"1.2.3.4.", false, F::V4},
      {" 1.2.3.4", false, F::V4},
      {"0x7f.0.0.1", false, F::V4},
      {"[::1]", false, F::V4},
      {"fe80::1%eth0", false, F::V4},
      {"1:2:3:4:5:6:7:8:9", false, F::V4},
      {"example.com", false, F::V4},
      {std::string("1.2.3.4\0", 8), false, F::V4},
      {std::string("::1\0x", 5), false, F::V4},
      {std::string(200, '1'), false, F::V4},
  };
  for (const Case& c : cases) {
    const auto address = quellor::parse_ip_address(c.text);
    ASSERT_EQ(address.has_value(), c.ok) << c.text;
    if (address) {
      EXPECT_EQ(address->family, c.family) << c.text;
    }
  }
  const auto v4 = quellor::parse_ip_address("192.168.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->size(), 4u);
  EXPECT_EQ(v4->bytes[0], 192);
  EXPECT_EQ(v4->bytes[3], 1);
  // Reads past size(): for an IPv4 address the unused tail of the byte storage stays zero.
  EXPECT_EQ(v4->bytes[4], 0);
  const auto v6 = quellor::parse_ip_address("2001:db8::ff");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 16u);
  EXPECT_EQ(v6->bytes[0], 0x20);
  EXPECT_EQ(v6->bytes[1], 0x01);
  EXPECT_EQ(v6->bytes[15], 0xff);
  // Upper- and lower-case hex digits give equal addresses.
  EXPECT_EQ(*quellor::parse_ip_address("2001:DB8::FF"), *v6);
}

}  // namespace
