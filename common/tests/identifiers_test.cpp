// Tests of canonical UUID text and the shared identifier rules, Base64 and decimal counters.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/decimal_text.h"
#include "common/identifiers.h"
#include "common/json_reader.h"
#include "common/uuid.h"

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// The table checks two tests at once. The general test looks only at the layout: 8-4-4-4-12
// lower-case hex digits with hyphens. The version-4 test also needs the version and variant
// digits. So the version-1 text and the variant-"c" text pass only the first test, and the
// all-zero text has the layout but no version.
TEST(Uuid, CanonicalChecksTellTheGeneralFormFromTheVersion4Form) {
  struct Case {
    const char* text;
    bool canonical;
    bool canonical_v4;
  };
  // Both tests refuse any upper-case letter, even a single one. They also refuse braces, the urn
  // prefix, missing hyphens, 35 or 37 characters, an underscore in place of a hyphen and a non-hex
  // "g".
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
  // Streaming the text into each expectation makes a failing row name itself.
  for (const Case& c : cases) {
    EXPECT_EQ(common::is_canonical_uuid_form(c.text), c.canonical) << c.text;
    EXPECT_EQ(common::is_canonical_uuid_v4(c.text), c.canonical_v4) << c.text;
  }
}

// parse_request_id accepts any 36-byte hyphenated hex text in either case, whatever its version
// and variant digits. is_valid_uuid also needs version 1 to 8 and variant 8 to b, except for the
// nil text and the lower-case max text. is_canonical_uuid adds lower case and refuses nil and max.
TEST(Uuid, RequestIdsServiceIdsAndCanonicalIdsEachHaveTheirOwnRule) {
  struct Case {
    const char* text;
    bool request_id;  // parse_request_id
    bool valid;       // is_valid_uuid
    bool canonical;   // is_canonical_uuid
  };
  // The max text passes is_valid_uuid only in lower case, while ordinary upper-case texts pass it.
  // Braces, urn prefix, missing hyphens, a trailing space, wrong length, a moved hyphen and a
  // non-hex digit are refused by all three.
  const Case cases[] = {
      {"3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f", true, true, true},
      {"3F2B8C1E-9D4A-4F6B-AE2C-1A7D5B9C0E3F", true, true, false},   // upper case
      {"3f2b8c1e-9D4A-4f6b-Be2c-1a7d5b9c0e3f", true, true, false},   // mixed case
      {"3f2b8c1e-9d4a-1f6b-8e2c-1a7d5b9c0e3f", true, true, true},    // version 1
      {"3f2b8c1e-9d4a-8f6b-be2c-1a7d5b9c0e3f", true, true, true},    // version 8
      {"3f2b8c1e-9d4a-0f6b-8e2c-1a7d5b9c0e3f", true, false, false},  // version 0
      {"3f2b8c1e-9d4a-9f6b-8e2c-1a7d5b9c0e3f", true, false, false},  // version 9
      {"3f2b8c1e-9d4a-4f6b-7e2c-1a7d5b9c0e3f", true, false, false},  // variant 7
      {"3f2b8c1e-9d4a-4f6b-ce2c-1a7d5b9c0e3f", true, false, false},  // variant c
      {"00000000-0000-0000-0000-000000000000", true, true, false},   // nil
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true, true, false},   // max
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true, false, false},  // max, upper case
      {"{3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f}", false, false, false},
      {"urn:uuid:3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f", false, false, false},
      {"3f2b8c1e9d4a4f6b8e2c1a7d5b9c0e3f", false, false, false},       // no hyphens
      {"3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f ", false, false, false},  // trailing space
      {"3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3", false, false, false},    // 35 bytes
      {"3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3ff", false, false, false},  // 37 bytes
      {"3f2b8c1e-9d4a4-f6b-8e2c-1a7d5b9c0e3f", false, false, false},   // hyphen moved
      {"3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3g", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE puts the text on every failure inside this iteration, so the three expectations
    // need no message of their own.
    SCOPED_TRACE(c.text);
    const auto id = common::parse_request_id(c.text);
    EXPECT_EQ(id.has_value(), c.request_id);
    // Only a parsed id can be formatted. Because format_uuid always writes lower case,
    // "3F2B8C1E-..." must come back as "3f2b8c1e-...".
    if (id) {
      // The UUID's bytes: its canonical form is the text lower-cased.
      std::string lower = c.text;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      EXPECT_EQ(common::format_uuid(*id), lower);
    }
    EXPECT_EQ(common::is_valid_uuid(c.text), c.valid);
    EXPECT_EQ(common::is_canonical_uuid(c.text), c.canonical);
  }
  // The last two hex digits "3f" land in bytes[15], so the bytes are stored in text order, first
  // pair in bytes[0].
  EXPECT_EQ(common::parse_request_id("3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f")->bytes[15], 0x3f);
}

// The length a prefixed id needs depends on its prefix: "agent_" takes 32 digits, "usr_" takes 40,
// and the empty prefix takes 32. The digits must be lower-case hex and the separator must be
// exactly the one in the prefix.
TEST(Identifiers, PrefixedIdsAndRealtimeModels) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string hex40 = hex32 + "01234567";
  struct Case {
    std::string text;
    const char* prefix;
    bool ok;
  };
  const Case cases[] = {
      {"agent_" + hex32, "agent_", true},
      {"usr_" + hex40, "usr_", true},
      {"usr_" + hex32, "usr_", false},  // "usr_" takes 40 digits
      {"agent_" + hex40, "agent_", false},
      {"agent_" + hex32.substr(1), "agent_", false},
      {"agent_0123456789ABCDEF0123456789abcdef", "agent_", false},  // upper-case hex
      {"agent_0123456789abcdef0123456789abcdeg", "agent_", false},
      {"agent-" + hex32, "agent_", false},
      {hex32, "", true},
      {"usr_" + std::string(40, 'A'), "usr_", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::is_prefixed_id(c.text, c.prefix), c.ok) << c.prefix << " " << c.text;
  }

  // is_realtime_model_id takes both plain text and a parsed JSON string. Each of these names is
  // accepted in both forms.
  for (const char* model : {"gpt-realtime-2.1-mini", "gpt-realtime-2.1", "doubao-realtime"}) {
    EXPECT_TRUE(common::is_realtime_model_id(model)) << model;
    EXPECT_TRUE(common::is_realtime_model_id(*common::parse_json('"' + std::string(model) + '"')))
        << model;
  }
  // As JSON values, it refuses another version suffix, upper case, a trailing space, the empty
  // string, null, and an array holding an accepted name. Only a JSON string equal to an exact name
  // passes.
  for (const char* text : {R"("gpt-realtime-2")", R"("GPT-REALTIME-2.1")", R"("doubao-realtime ")",
                           R"("")", "null", R"(["doubao-realtime"])"}) {
    EXPECT_FALSE(common::is_realtime_model_id(*common::parse_json(text))) << text;
  }
}

// has_only_keys is true only for an object that holds every required key and no key outside the
// required and optional lists. Member values are never examined.
TEST(Identifiers, HasOnlyKeysLooksAtKeysNotValues) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Required "a" and "b", optional "c".
  const Case cases[] = {
      {R"({"a":1,"b":null})", true},         // values are not looked at
      {R"({"b":[],"a":{},"c":"x"})", true},  // any order, the optional key present
      {R"({"a":1})", false},                 // a required key missing
      {R"({"a":1,"b":2,"d":3})", false},     // another key
      {R"({"a":1,"c":3})", false},           // an optional key instead of a required one
      {R"({})", false},                      // nothing
      {R"([1,2])", false},                   // not an object
      {R"("a")", false},                     // not an object
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::has_only_keys(*common::parse_json(c.json), {"a", "b"}, {"c"}), c.ok)
        << c.json;
  }
  // With nothing required, the empty object passes. It fails above only because "a" and "b" are
  // required.
  EXPECT_TRUE(common::has_only_keys(*common::parse_json("{}"), {}));
}

// Parsing takes either case: "3F" becomes bytes[0] = 0x3f and the final "01" becomes bytes[15] =
// 0x01. Formatting writes lower case.
TEST(Uuid, ParsingAcceptsEitherCaseAndFormattingIsLowerCase) {
  auto id = common::parse_uuid("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->bytes[0], 0x3f);
  EXPECT_EQ(id->bytes[15], 0x01);
  EXPECT_EQ(common::format_uuid(*id), "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
}

// random_uuid_v4_text returns an optional, so a failed draw stops the test. A set size of 200
// shows that no two of the 200 texts were equal.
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

// Each 3 input bytes become 4 characters. A 1-byte tail gives 2 characters plus "==", a 2-byte
// tail gives 3 characters plus "=", and empty input gives empty text.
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
  // 0xfb 0xff 0xbf are the bits 111110 111111 111110 111111, that is 62, 63, 62, 63. This pins the
  // last two alphabet characters to '+' and '/'.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(common::base64_encode(high), "+/+/");
  EXPECT_EQ(common::base64_decode("+/+/"), high);
}

// Decoding accepts only text the encoder could have produced. In "Zh==", 'h' is 33 (100001), while
// 'g' is 32 (100000). Of the second character's six bits, only the top two belong to the byte, so
// the set low bit makes "Zh==" a second spelling of "f" and it is refused.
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

// Because 7 is odd, n*7 taken modulo 256 visits each byte value exactly once for n from 0 to 255.
// Every prefix length from 1 to 258 is round-tripped, which covers all three tail lengths many
// times.
TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all;
  for (int n = 0; n < 258; ++n) {
    all.push_back(static_cast<std::uint8_t>(n * 7));
    auto back = common::base64_decode(common::base64_encode(all));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, all);
  }
}

// The text form has no leading zeros. The parser accepts only that exact form, up to
// 18446744073709551615.
TEST(DecimalText, CountersTravelAsCanonicalDecimalText) {
  EXPECT_EQ(common::u64_decimal_text(0), "0");
  EXPECT_EQ(common::u64_decimal_text(9007199254740993ull), "9007199254740993");
  EXPECT_EQ(common::u64_decimal_text(18446744073709551615ull), "18446744073709551615");

  EXPECT_EQ(common::parse_u64_decimal_text("0"), 0u);
  EXPECT_EQ(common::parse_u64_decimal_text("9007199254740993"), 9007199254740993ull);
  EXPECT_EQ(common::parse_u64_decimal_text("18446744073709551615"), 18446744073709551615ull);
  // Refused are empty text, leading zeros, any sign (even "-0"), spaces, fractions, exponents,
  // hex, and 18446744073709551616, which is one above the u64 maximum.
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
