// Prefixed hexadecimal ids and realtime model names.
#include "common/identifiers.h"

#include <algorithm>

namespace common {

bool is_prefixed_id(std::string_view text, std::string_view prefix) {
  // The "usr_" prefix takes 40 digits and any other prefix 32; the digits must be lower-case
  // hexadecimal, so "usr_" followed by 40 upper-case digits is refused.
  const std::size_t digits = prefix == "usr_" ? 40 : 32;
  if (text.size() != prefix.size() + digits || !text.starts_with(prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_realtime_model_id(std::string_view text) {
  return text == "gpt-realtime-2.1-mini" || text == "gpt-realtime-2.1" || text == "doubao-realtime";
}

// Any JSON value other than a string is not a model id.
bool is_realtime_model_id(const JsonValue& value) {
  const std::string* text = value.as_string();
  return text != nullptr && is_realtime_model_id(*text);
}

}  // namespace common
