// CESU-8 and UTF-8 conversion for the PAC engine. Ill-formed input is replaced by U+FFFD one
// maximal subpart at a time (the Unicode recommendation), so a truncated sequence costs one
// replacement and the byte after it starts afresh.
#include "pac/pac_engine_text.h"

#include <cstddef>
#include <cstdint>

namespace quellor {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code_point;  // meaningful only when valid
  std::size_t length;   // bytes taken: the whole character, or the ill-formed subpart
  bool valid;
};

// One character at `at`. With `surrogates` set, ED A0..ED BF (encoded UTF-16 surrogates) are
// accepted as 3-byte characters, as CESU-8 writes them.
Decoded decode(std::string_view text, std::size_t at, bool surrogates) {
  const auto b0 = static_cast<std::uint8_t>(text[at]);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  std::size_t continuation = 0;
  char32_t code_point = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    continuation = 1;
    code_point = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    continuation = 2;
    code_point = b0 & 0x0F;
    if (b0 == 0xE0) {
      lo = 0xA0;
    } else if (b0 == 0xED && !surrogates) {
      hi = 0x9F;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    continuation = 3;
    code_point = b0 & 0x07;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return {0, 1, false};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < continuation; ++i) {
    if (at + length >= text.size()) {
      return {0, length, false};
    }
    const auto b = static_cast<std::uint8_t>(text[at + length]);
    if (b < lo || b > hi) {
      return {0, length, false};
    }
    code_point = (code_point << 6) | (b & 0x3F);
    ++length;
    lo = 0x80;
    hi = 0xBF;
  }
  return {code_point, length, true};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_high_surrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDBFF;
}
bool is_low_surrogate(char32_t cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

}  // namespace

std::string utf8_to_cesu8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded d = decode(text, at, false);
    at += d.length;
    if (!d.valid) {
      out += kReplacement;
    } else if (d.code_point >= 0x10000) {
      const char32_t v = d.code_point - 0x10000;
      append(out, 0xD800 + (v >> 10));
      append(out, 0xDC00 + (v & 0x3FF));
    } else {
      append(out, d.code_point);
    }
  }
  return out;
}

std::string cesu8_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded d = decode(text, at, true);
    at += d.length;
    if (!d.valid || is_low_surrogate(d.code_point)) {
      out += kReplacement;
    } else if (is_high_surrogate(d.code_point)) {
      const Decoded next = at < text.size() ? decode(text, at, true) : Decoded{0, 0, false};
      if (next.valid && is_low_surrogate(next.code_point)) {
        at += next.length;
        append(out, 0x10000 + ((d.code_point - 0xD800) << 10) + (next.code_point - 0xDC00));
      } else {
        out += kReplacement;
      }
    } else {
      append(out, d.code_point);
    }
  }
  return out;
}

}  // namespace quellor
