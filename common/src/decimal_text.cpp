// Decimal text of unsigned 64-bit counters.
#include "common/decimal_text.h"

#include <charconv>
#include <system_error>

namespace common {

std::string u64_decimal_text(std::uint64_t value) {
  return std::to_string(value);
}

// Accepts only the form u64_decimal_text writes: digits only, no sign, no leading zero except "0"
// itself. A value past the 64-bit maximum, such as 18446744073709551616, passes the digit loop but
// from_chars reports a range error.
std::optional<std::uint64_t> parse_u64_decimal_text(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace common
