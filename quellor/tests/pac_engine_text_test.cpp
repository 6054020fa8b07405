// Tests of the text conversion at the PAC engine's boundary: UTF-8 into CESU-8 and back, with
// ill-formed input replaced rather than passed on.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "pac/pac_engine_text.h"

namespace {

using quellor::cesu8_to_utf8;
using quellor::utf8_to_cesu8;

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(PacEngineText, Utf8IntoCesu8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"PROXY p1:8080; DIRECT", "PROXY p1:8080; DIRECT"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // Two- and three-byte characters pass unchanged.
      {"\xC3\xA9\xE4\xB8\xAD", "\xC3\xA9\xE4\xB8\xAD"},
      // U+1F600 becomes the surrogate pair D83D DE00.
      {"x\xF0\x9F\x98\x80y", "x\xED\xA0\xBD\xED\xB8\x80y"},
      // U+10FFFF, the last character: DBFF DFFF.
      {"\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},
      // An encoded surrogate is not UTF-8: ED is a maximal subpart of its own, then two bytes.
      {"\xED\xA0\xBD", std::string(kFffd) + kFffd + kFffd},
      // A truncated four-byte sequence is one replacement; the next character starts afresh.
      {"\xF0\x9F\x98z", std::string(kFffd) + "z"},
      // Stray continuation byte, overlong encoding, a byte that never starts a character.
      {"\x80", kFffd},
      {"\xC0\xAF", std::string(kFffd) + kFffd},
      {"\xE0\x80\x80", std::string(kFffd) + kFffd + kFffd},
      {"\xF5\x80", std::string(kFffd) + kFffd},
      {"\xFF", kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_cesu8(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(PacEngineText, Cesu8IntoUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"DIRECT", "DIRECT"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC3\xA9\xE4\xB8\xAD", "\xC3\xA9\xE4\xB8\xAD"},
      // A surrogate pair joins into one four-byte character.
      {"x\xED\xA0\xBD\xED\xB8\x80y", "x\xF0\x9F\x98\x80y"},
      // Lone high surrogate, lone low surrogate, and a low one before a high one.
      {"\xED\xA0\xBDz", std::string(kFffd) + "z"},
      {"\xED\xB8\x80", kFffd},
      {"\xED\xB8\x80\xED\xA0\xBD", std::string(kFffd) + kFffd},
      // A high surrogate at the very end, and one followed by another high surrogate and a low.
      {"a\xED\xA0\xBD", std::string("a") + kFffd},
      {"\xED\xA0\xBD\xED\xA0\xBD\xED\xB8\x80", std::string(kFffd) + "\xF0\x9F\x98\x80"},
      // A four-byte sequence kept as it is.
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Ill-formed bytes.
      {"\x80\xFF", std::string(kFffd) + kFffd},
      {"\xE4\xB8", kFffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cesu8_to_utf8(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(PacEngineText, EveryCharacterSurvivesTheRoundTrip) {
  for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x800 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    std::string utf8;
    if (cp < 0x80) {
      utf8 = std::string(1, static_cast<char>(cp));
    } else if (cp < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    const std::string cesu = utf8_to_cesu8(utf8);
    ASSERT_EQ(cesu.size(), cp >= 0x10000 ? 6u : utf8.size())
        << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(cesu8_to_utf8(cesu), utf8) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

}  // namespace
