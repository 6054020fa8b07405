// Tests of the text helpers: the Unicode White_Space set and IP literals.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "types/ip_address.h"
#include "types/white_space.h"

namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return out;
}

TEST(WhiteSpace, IsExactlyTheUnicodeWhiteSpaceSet) {
  std::set<char32_t> members = {0x20, 0x85, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (char32_t c = 0x09; c <= 0x0d; ++c) {
    members.insert(c);
  }
  for (char32_t c = 0x2000; c <= 0x200a; ++c) {
    members.insert(c);
  }
  // Every scalar value, alone and between letters; surrogates have no UTF-8 form.
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) {
      continue;
    }
    const std::string text = "a" + utf8(c) + "b";
    const bool member = members.count(c) == 1;
    ASSERT_EQ(quellor::white_space_at(text, 1), member ? text.size() - 2 : 0)
        << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(quellor::find_white_space(text).at, member ? 1 : std::string::npos)
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpace, TrimsBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0x y\u2029\u0085", "x y"},
      {"\ufeffx\ufeff", "\ufeffx\ufeff"},  // U+FEFF is not white space
      {"\u200bx", "\u200bx"},              // nor is the zero-width space
      {"\x1fx\x1c", "\x1fx\x1c"},          // nor the separator controls
      {"\u00e9 ", "\u00e9"},
      {" \u2000\u2010 ", "\u2010"},  // U+2010 shares its first two bytes with U+2000
      // Broken UTF-8 is kept, never taken apart.
      {" \xe2\x80", "\xe2\x80"},
      {"\xc2 ", "\xc2"},
      {"\xe3\x80", "\xe3\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quellor::trim_white_space(c.text), c.trimmed) << c.text;
  }
}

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
  EXPECT_EQ(v4->bytes[4], 0);
  const auto v6 = quellor::parse_ip_address("2001:db8::ff");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->size(), 16u);
  EXPECT_EQ(v6->bytes[0], 0x20);
  EXPECT_EQ(v6->bytes[1], 0x01);
  EXPECT_EQ(v6->bytes[15], 0xff);
  EXPECT_EQ(*quellor::parse_ip_address("2001:DB8::FF"), *v6);
}

}  // namespace
