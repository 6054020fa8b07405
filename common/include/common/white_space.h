// White space in UTF-8 text: the Unicode White_Space set, and the ECMAScript set that
// trim_whitespace removes. The two differ in exactly two characters: U+0085 is Unicode white
// space only, U+FEFF is ECMAScript white space only.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// The byte length of the White_Space character starting at `at` (U+0009 to U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000; U+FEFF is
// not one), or 0 when none starts there. Only those characters' exact encodings count, so bytes
// that are not valid UTF-8 are never white space.
std::size_t white_space_at(std::string_view text, std::size_t at);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// Where the first White_Space character is and how many bytes it takes; npos and 0 when the text
// has none.
struct WhiteSpaceSpan {
  std::size_t at;
  std::size_t length;
};
WhiteSpaceSpan find_white_space(std::string_view text);

// The text without ECMAScript white space at either end: the White_Space set above without
// U+0085 and with U+FEFF. "Non-blank" means non-empty after this trim.
std::string_view trim_whitespace(std::string_view text);

}  // namespace common
