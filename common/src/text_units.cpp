// UTF-8 well-formedness, with the place of the first fault for the callers that report it, and
// the replacement of what is not well-formed.
#include "common/text_units.h"

namespace common {

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The range of the second byte rules out overlong forms, surrogates and code points above
    // U+10FFFF; every later byte is a plain continuation byte.
    std::size_t width = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      second_low = lead == 0xE0 ? 0xA0 : 0x80;
      second_high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      second_low = lead == 0xF0 ? 0x90 : 0x80;
      second_high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) {
        return Utf8Fault{i, 0};
      }
      const unsigned char low = k == 1 ? second_low : 0x80;
      const unsigned char high = k == 1 ? second_high : 0xBF;
      if (at(i + k) < low || at(i + k) > high) {
        return Utf8Fault{i, k};
      }
    }
    i += width;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
  return !find_utf8_fault(text).has_value();
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (const std::optional<Utf8Fault> fault = find_utf8_fault(text)) {
    out.append(text.substr(0, fault->valid_up_to));
    out += "\xEF\xBF\xBD";
    text.remove_prefix(fault->valid_up_to + 1);
  }
  out.append(text);
  return out;
}

}  // namespace common
