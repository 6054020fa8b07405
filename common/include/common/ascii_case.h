// ASCII case folding, for names that compare without regard to ASCII case (host names, paths on
// case-folding file systems). Bytes outside A-Z stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace common {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = ascii_lower(c);
  }
  return lower;
}

}  // namespace common
