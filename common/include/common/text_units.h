// How long a text is in the units the page counts: limits on what a user types are counted in
// UTF-16 code units, limits on what crosses the wire in bytes. And whether bytes are UTF-8 at all.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// The length of UTF-8 text in UTF-16 code units: a character of one to three bytes counts 1, a
// four-byte character counts 2. Meant for well-formed UTF-8 (every text the JSON reader hands
// out); a stray continuation byte counts nothing.
constexpr std::size_t utf16_len(std::string_view text) {
  std::size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xc0) != 0x80) {
      units += byte >= 0xf0 ? 2 : 1;
    }
  }
  return units;
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The number of characters (Unicode scalar values) of UTF-8 text. Meant for well-formed UTF-8; a
// stray continuation byte counts nothing.
constexpr std::size_t utf8_scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
      ++count;
    }
  }
  return count;
}

}  // namespace common
