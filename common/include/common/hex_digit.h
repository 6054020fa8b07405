// The value of one hexadecimal digit, for the parsers that read hex text (identifiers, escapes,
// percent-encoding).
#pragma once

namespace common {

// 0..15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for every other byte.
constexpr int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace common
