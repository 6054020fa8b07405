// Tests of the text helpers: the two white-space sets, lengths in UTF-16 units, UTF-8
// well-formedness and strict percent-decoding.
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/percent_decode.h"
#include "common/text_units.h"
#include "common/white_space.h"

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

TEST(WhiteSpace, BothSetsAreExactlyTheirMembers) {
  std::set<char32_t> unicode = {0x20, 0x85, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  for (char32_t c = 0x09; c <= 0x0d; ++c) {
    unicode.insert(c);
  }
  for (char32_t c = 0x2000; c <= 0x200a; ++c) {
    unicode.insert(c);
  }
  std::set<char32_t> ecmascript = unicode;
  ecmascript.erase(0x85);
  ecmascript.insert(0xfeff);
  // Every scalar value, alone and between letters; surrogates have no UTF-8 form.
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) {
      continue;
    }
    const std::string alone = utf8(c);
    const std::string text = "a" + alone + "b";
    const bool member = unicode.count(c) == 1;
    ASSERT_EQ(common::white_space_at(text, 1), member ? alone.size() : 0)
        << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(common::find_white_space(text).at, member ? 1 : std::string::npos)
        << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(common::trim_white_space(alone).empty(), member)
        << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(common::trim_whitespace(alone).empty(), ecmascript.count(c) == 1)
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpace, TrimsBothEndsOnly) {
  struct Case {
    std::string text;
    std::string white_space_trimmed;  // the Unicode White_Space set
    std::string whitespace_trimmed;   // the ECMAScript set
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"\u3000\u00a0x y\u2029", "x y", "x y"},
      {"\u0085x\u0085", "x", "\u0085x\u0085"},  // U+0085: Unicode only
      {"\ufeffx\ufeff", "\ufeffx\ufeff", "x"},  // U+FEFF: ECMAScript only
      {"\u200bx", "\u200bx", "\u200bx"},        // the zero-width space is in neither
      {"\x1fx\x1c", "\x1fx\x1c", "\x1fx\x1c"},  // nor are the separator controls
      {"\u00e9 ", "\u00e9", "\u00e9"},
      {" \u2000\u2010 ", "\u2010", "\u2010"},  // U+2010 shares its first two bytes with U+2000
      {"\ufeff\u0085\ufeff", "\ufeff\u0085\ufeff", "\u0085"},
      // Broken UTF-8 is kept, never taken apart.
      {" \xe2\x80", "\xe2\x80", "\xe2\x80"},
      {"\xc2 ", "\xc2", "\xc2"},
      {"\xe3\x80", "\xe3\x80", "\xe3\x80"},
      {"\xef\xbb", "\xef\xbb", "\xef\xbb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::trim_white_space(c.text), c.white_space_trimmed) << c.text;
    EXPECT_EQ(common::trim_whitespace(c.text), c.whitespace_trimmed) << c.text;
  }
}

TEST(TextUnits, Utf16LengthCountsFourByteCharactersTwice) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0},
      {"Ann", 3},
      {"\u00e9", 1},      // two bytes
      {"用户", 2},        // three bytes each
      {"\U0001F600", 2},  // an emoji: four bytes, a surrogate pair
      {"a\U0001F600用", 4},
      {std::string(256, 'x'), 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::utf16_len(c.text), c.units) << c.text;
  }
}

TEST(TextUnits, WellFormedUtf8Only) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"a\u00e9\u7528\U0001F600", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc0\xaf", false},          // an overlong "/"
      {"\xe0\x80\xaf", false},      // overlong in three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xe7\x94", false},          // cut short
      {"\x80", false},              // a stray continuation byte
      {"\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

// Where the first fault is: what the PAC download reports in its messages.
TEST(TextUnits, FirstUtf8FaultIsLocated) {
  struct Case {
    std::string text;
    std::optional<common::Utf8Fault> fault;
  };
  const Case cases[] = {
      {"caf\u00e9", std::nullopt},
      {"ab\xFF", common::Utf8Fault{2, 1}},
      {"\xE2\x82x", common::Utf8Fault{0, 2}},        // a bad third byte
      {"xy\xF0\x9F\x98z", common::Utf8Fault{2, 3}},  // a bad fourth byte
      {"abc\xE2\x82", common::Utf8Fault{3, 0}},      // ends inside a character
      {"a\xED\xA0\x80", common::Utf8Fault{1, 1}},    // a surrogate: its second byte is out of range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::find_utf8_fault(c.text), c.fault) << testing::PrintToString(c.text);
  }
}

TEST(TextUnits, EachByteThatStartsNoCharacterIsReplaced) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(common::replace_invalid_utf8("caf\u00e9"), "caf\u00e9");
  EXPECT_EQ(common::replace_invalid_utf8("a\xFF"
                                         "b"),
            "a" + fffd + "b");
  // A character cut short: each of its bytes on its own.
  EXPECT_EQ(common::replace_invalid_utf8("\xE2\x82"
                                         "x\xE2\x82"),
            fffd + fffd + "x" + fffd + fffd);
  EXPECT_EQ(common::replace_invalid_utf8("\xED\xA0\x80"), fffd + fffd + fffd);  // a surrogate
}

TEST(PercentDecode, TwoHexDigitsAfterEveryPercentAndUtf8Out) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%2f%2F", "//"},               // either letter case
      {"%E7%94%A8", "\u7528"},        // bytes of one character
      {"%00", std::string(1, '\0')},  // a NUL is UTF-8
      {"a+b", "a+b"},                 // "+" is no space here
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"a%2", std::nullopt},
      {"%G0", std::nullopt},
      {"%%41", std::nullopt},
      {"%FF", std::nullopt},     // not UTF-8
      {"%C0%AF", std::nullopt},  // an overlong form
      {"\xFF", std::nullopt},    // undecoded bytes must be UTF-8 as well
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::percent_decode(c.text), c.decoded) << testing::PrintToString(c.text);
  }
}

}  // namespace
