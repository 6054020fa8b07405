// How long a text is in the units the page counts: limits on what a user types are counted in
// UTF-16 code units, limits on what crosses the wire in bytes. And whether bytes are UTF-8 at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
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

// Where bytes stop being well-formed UTF-8: the first `valid_up_to` bytes are well-formed; then
// `length` bytes (1 to 3) form no character, or, when `length` is 0, the text ends inside a
// sequence that was well-formed so far.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::size_t length = 0;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// The first fault of the text, or none for well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// Well-formed UTF-8 (find_utf8_fault finds nothing).
bool is_valid_utf8(std::string_view text);

// The text with every byte that starts no well-formed UTF-8 character replaced by U+FFFD: text
// from outside shown or compared as text, never refused.
std::string replace_invalid_utf8(std::string_view text);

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
