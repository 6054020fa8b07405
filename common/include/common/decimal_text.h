// 64-bit counters written as decimal text, for values a JSON number cannot carry exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Digits only: no sign, no leading zero except the text "0" itself.
std::string u64_decimal_text(std::uint64_t value);

// Reads exactly the form u64_decimal_text writes: empty for a sign, a leading zero, any other
// character, an empty text or a value above 18446744073709551615.
std::optional<std::uint64_t> parse_u64_decimal_text(std::string_view text);

}  // namespace common
