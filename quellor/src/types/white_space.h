// Unicode white space in UTF-8 text: the White_Space set that proxy texts are trimmed and split by.
#pragma once

#include <cstddef>
#include <string_view>

namespace quellor {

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

}  // namespace quellor
