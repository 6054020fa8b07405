// Strict percent-decoding to UTF-8 text.
#include "common/percent_decode.h"

#include "common/hex_digit.h"
#include "common/text_units.h"

namespace common {

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Fewer than three bytes from here, as in a trailing "%4", cannot hold a whole escape, so the
    // whole text is refused.
    if (text.size() - i < 3) {
      return std::nullopt;
    }
    const int high = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
    const int low = hex_digit_value(static_cast<unsigned char>(text[i + 2]));
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // The byte is high*16+low, so "%2F" gives 2*16+15 = 47.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Escapes can build multi-byte characters, so only the whole result is checked: "%C3%A9" passes,
  // "%C3" alone fails.
  if (!is_valid_utf8(out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace common
