// Tests of canonical UUID text, Base64 and decimal counters.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/decimal_text.h"
#include "common/uuid.h"

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Uuid, CanonicalChecksTellTheGeneralFormFromTheVersion4Form) {
  struct Case {
    const char* text;
    bool canonical;
    bool canonical_v4;
  };
  const Case cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true, true},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true, false},   // version 1
      {"3f2504e0-4f89-41d3-ca0c-0305e82c3301", true, false},   // variant "c"
      {"00000000-0000-0000-0000-000000000000", true, false},   // nil: canonical form, no version
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", false, false},  // upper case re-formats differently
      {"3f2504e0-4f89-41d3-9a0C-0305e82c3301", false, false},  // one upper-case letter
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", false, false},
      {"urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301", false, false},
      {"3f2504e04f8941d39a0c0305e82c3301", false, false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false, false},    // 35 characters
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", false, false},  // 37 characters
      {"3f2504e0_4f89-41d3-9a0c-0305e82c3301", false, false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::is_canonical_uuid_form(c.text), c.canonical) << c.text;
    EXPECT_EQ(common::is_canonical_uuid_v4(c.text), c.canonical_v4) << c.text;
  }
}

TEST(Uuid, ParsingAcceptsEitherCaseAndFormattingIsLowerCase) {
  auto id = common::parse_uuid("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->bytes[0], 0x3f);
  EXPECT_EQ(id->bytes[15], 0x01);
  EXPECT_EQ(common::format_uuid(*id), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
}

TEST(Uuid, RandomVersion4IdsAreCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto text = common::random_uuid_v4_text();
    ASSERT_TRUE(text);
    EXPECT_TRUE(common::is_canonical_uuid_v4(*text)) << *text;
    seen.insert(*text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(common::base64_encode(bytes_of(plain)), encoded);
    auto decoded = common::base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes_of(plain));
  }
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(common::base64_encode(high), "+/+/");
  EXPECT_EQ(common::base64_decode("+/+/"), high);
}

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalText) {
  const char* refused[] = {
      "Zg",      // missing padding
      "Zg=",     // short padding
      "Zh==",    // unused bits set: "Zg==" is the one text for "f"
      "Zm9=",    // unused bits set: "Zm8=" is the one text for "fo"
      "Zm9v\n",  // whitespace
      " Zm9v",
      "Zm=v",      // padding inside
      "Zg==Zg==",  // padding before the end
      "====",     "Z===",
      "Zm9-",  // URL-safe alphabet
      "Zm9_",     "Zm9v*A==",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(common::base64_decode(text)) << text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int n = 0; n < 258; ++n) {
    all.push_back(static_cast<std::uint8_t>(n * 7));
    auto back = common::base64_decode(common::base64_encode(all));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, all);
  }
}

TEST(DecimalText, CountersTravelAsCanonicalDecimalText) {
  EXPECT_EQ(common::u64_decimal_text(0), "0");
  EXPECT_EQ(common::u64_decimal_text(9007199254740993ull), "9007199254740993");
  EXPECT_EQ(common::u64_decimal_text(18446744073709551615ull), "18446744073709551615");

  EXPECT_EQ(common::parse_u64_decimal_text("0"), 0u);
  EXPECT_EQ(common::parse_u64_decimal_text("9007199254740993"), 9007199254740993ull);
  EXPECT_EQ(common::parse_u64_decimal_text("18446744073709551615"), 18446744073709551615ull);
  const char* refused[] = {"",
                           "00",
                           "007",
                           "-0",
                           "-1",
                           "+1",
                           " 1",
                           "1 ",
                           "1.0",
                           "1e3",
                           "0x1",
                           "18446744073709551616",
                           "99999999999999999999"};
  for (const char* text : refused) {
    EXPECT_FALSE(common::parse_u64_decimal_text(text)) << text;
  }
}

}  // namespace
