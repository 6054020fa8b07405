// Strict percent-decoding of URL parts that must come out as text (user names, passwords, paths).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Every "%" must be followed by two hexadecimal digits (either case), which stand for one byte;
// every other byte is copied. The decoded bytes must be well-formed UTF-8. Empty when the text
// breaks either rule.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace common
