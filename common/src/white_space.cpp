// The two white-space sets matched byte by byte on UTF-8: every member's encoding starts with a
// byte that never continues another character, so a match at any offset of valid UTF-8 is a whole
// character.
#include "common/white_space.h"

namespace common {

std::size_t white_space_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return 0;
  }
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0d) || b0 == 0x20) {
    return 1;
  }
  if (b0 == 0xc2) {  // U+0085, U+00A0
    return (byte(1) == 0x85 || byte(1) == 0xa0) ? 2 : 0;
  }
  if (b0 == 0xe1) {  // U+1680
    return (byte(1) == 0x9a && byte(2) == 0x80) ? 3 : 0;
  }
  if (b0 == 0xe2) {
    const unsigned b1 = byte(1);
    const unsigned b2 = byte(2);
    if (b1 == 0x80) {  // U+2000 to U+200A, U+2028, U+2029, U+202F
      return ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf) ? 3 : 0;
    }
    if (b1 == 0x81) {  // U+205F
      return b2 == 0x9f ? 3 : 0;
    }
    return 0;
  }
  if (b0 == 0xe3) {  // U+3000
    return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;
  }
  return 0;
}

namespace {

// The ECMAScript set: White_Space without U+0085 (C2 85), with U+FEFF (EF BB BF).
std::size_t ecmascript_space_at(std::string_view text, std::size_t at) {
  if (text.substr(at, 3) == "\xef\xbb\xbf") {
    return 3;
  }
  if (text.substr(at, 2) == "\xc2\x85") {
    return 0;
  }
  return white_space_at(text, at);
}

template <class SpaceAt>
std::string_view trim_by(std::string_view text, SpaceAt space_at) {
  std::size_t begin = 0;
  while (std::size_t n = space_at(text, begin)) {
    begin += n;
  }
  // The end is the end of the last character that is not white space, found going forwards so
  // that multi-byte characters are never entered from their tail.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    if (std::size_t n = space_at(text, at)) {
      at += n;
    } else {
      ++at;
      end = at;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  return trim_by(text, white_space_at);
}

std::string_view trim_whitespace(std::string_view text) {
  return trim_by(text, ecmascript_space_at);
}

WhiteSpaceSpan find_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (std::size_t n = white_space_at(text, at)) {
      return {at, n};
    }
  }
  return {std::string_view::npos, 0};
}

}  // namespace common
