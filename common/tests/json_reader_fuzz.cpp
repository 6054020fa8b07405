// Fuzz target for the JSON reader in both of its modes. Beyond running without fault it holds
// every answer to the reader's promises:
// - an accepted text is one value with nothing but space, TAB, LF and CR around it, and no raw
//   control byte anywhere; its strings are well-formed UTF-8, its keys unique, its depth within
//   the limit;
// - an accepted value, written back and read again in either mode, is the same value, and the
//   text surrounded by white space reads as the same value, while the text followed by a NUL or
//   by another value is refused;
// - the two modes agree wherever the service-answer mode's rule on repeated keys is not involved;
// - the typed readers agree with the value and with each other.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/decimal_text.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "fuzz_check.h"

namespace {

using common::JsonError;
using common::JsonMode;
using common::JsonRefusal;
using common::JsonValue;

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_white_space(text[at])) {
    ++at;
  }
  return at;
}

// Where the string opening at `at` ends (just past its closing quote); the text is known to be
// accepted, so only escapes need care.
std::size_t string_end(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && text[at] != '"') {
    at += text[at] == '\\' ? 2 : 1;
  }
  return at + 1;
}

// Where the value starting at `at` ends, found without the reader: a string, a bracketed value
// (strings inside skipped), or a run of the characters a number or a literal is made of.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return at;
  }
  if (text[at] == '"') {
    return string_end(text, at);
  }
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = string_end(text, at);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      }
      ++at;
      if (depth == 0) {
        return at;
      }
    }
    return at;
  }
  while (at < text.size()) {
    const char c = text[at];
    const bool number_or_literal = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' ||
                                   c == '+' || c == '.' || c == 'E';
    if (!number_or_literal) {
      break;
    }
    ++at;
  }
  return at;
}

// Well-formed UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      code = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      code = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      code = b & 0x07;
    } else {
      return false;
    }
    if (i + length > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (c & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Strings well-formed, keys unique, nesting within the limit (the value itself is level 0).
void check_shape(const JsonValue& v, std::size_t depth) {
  if (const std::string* s = v.as_string()) {
    check(is_utf8(*s));
  } else if (const JsonValue::Array* a = v.as_array()) {
    check(depth < common::kMaxJsonDepth);
    for (const JsonValue& element : *a) {
      check_shape(element, depth + 1);
    }
  } else if (const JsonValue::Object* o = v.as_object()) {
    check(depth < common::kMaxJsonDepth);
    std::set<std::string_view> keys;
    for (const JsonValue::Member& m : *o) {
      check(is_utf8(m.first));
      check(keys.insert(m.first).second);
      check_shape(m.second, depth + 1);
    }
  } else if (const JsonValue::Integer* i = v.as_integer()) {
    check(!i->beyond_64_bits || std::isfinite(i->approximate));
  } else if (v.kind() == JsonValue::Kind::number) {
    check(std::isfinite(*v.as_double()));
  }
}

bool same_double(double a, double b) {
  return a == b && std::signbit(a) == std::signbit(b);
}

// Equal values. An integer beyond 64 bits is written back as its nearest double, so it equals a
// number of that value.
bool same_value(const JsonValue& a, const JsonValue& b) {
  const JsonValue::Integer* ai = a.as_integer();
  const JsonValue::Integer* bi = b.as_integer();
  if (ai != nullptr && ai->beyond_64_bits) {
    return (b.kind() == JsonValue::Kind::number || (bi != nullptr && bi->beyond_64_bits)) &&
           same_double(ai->approximate, *b.as_double());
  }
  if (a.kind() != b.kind()) {
    return false;
  }
  switch (a.kind()) {
    case JsonValue::Kind::null:
      return true;
    case JsonValue::Kind::boolean:
      return *a.as_bool() == *b.as_bool();
    case JsonValue::Kind::integer:
      return !bi->beyond_64_bits && ai->negative == bi->negative &&
             ai->magnitude == bi->magnitude;
    case JsonValue::Kind::number:
      return same_double(*a.as_double(), *b.as_double());
    case JsonValue::Kind::string:
      return *a.as_string() == *b.as_string();
    case JsonValue::Kind::array: {
      const JsonValue::Array& x = *a.as_array();
      const JsonValue::Array& y = *b.as_array();
      if (x.size() != y.size()) {
        return false;
      }
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) {
          return false;
        }
      }
      return true;
    }
    case JsonValue::Kind::object: {
      const JsonValue::Object& x = *a.as_object();
      const JsonValue::Object& y = *b.as_object();
      if (x.size() != y.size()) {
        return false;
      }
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !same_value(x[i].second, y[i].second)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

// The text's promises once a mode accepted it.
void check_accepted(std::string_view text, const JsonValue& value, JsonMode mode) {
  for (char c : text) {
    check(static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r');
  }
  const std::size_t end = value_end(text, skip_white_space(text, 0));
  check(skip_white_space(text, end) == text.size());
  check_shape(value, 0);

  // Written back, in document order, and read again in both modes.
  auto written = common::write_json(common::to_ordered_json(value));
  check(written.has_value());
  for (JsonMode again : {JsonMode::strict, JsonMode::service_answer}) {
    auto reread = common::parse_json(*written, again);
    check(reread.has_value() && same_value(value, *reread));
  }

  // White space around it changes nothing; anything after it refuses it.
  const std::string text_copy(text);
  auto padded = common::parse_json(" \t\r\n" + text_copy + "\n\r\t ", mode);
  check(padded.has_value() && same_value(value, *padded));
  for (std::string_view tail : {std::string_view("\0", 1), std::string_view(" 0"),
                                std::string_view(" \0", 2), std::string_view("\n}")}) {
    check(!common::parse_json(text_copy + std::string(tail), mode).has_value());
  }
}

// Strict mode refuses repeated keys at the first one; the service-answer mode keeps reading.
// Until a strict reading meets a repeated key both modes see the same events, so every other
// outcome must match.
void check_modes_agree(const common::Expected<JsonValue, JsonError>& strict,
                       const common::Expected<JsonValue, JsonError>& service) {
  if (!service) {
    check(service.error().reason != JsonRefusal::duplicate_key);
  }
  if (strict) {
    check(service.has_value() && same_value(*strict, *service));
    return;
  }
  if (strict.error().reason == JsonRefusal::duplicate_key) {
    return;
  }
  check(!service.has_value() && service.error().reason == strict.error().reason);
}

template <class Int>
std::optional<Int> integer_of(const JsonValue& v) {
  auto read = common::read_integer<Int>(v, "value");
  if (!read) {
    check(read.error().reason == JsonRefusal::wrong_type ||
          read.error().reason == JsonRefusal::not_integer ||
          read.error().reason == JsonRefusal::out_of_range);
    return std::nullopt;
  }
  const JsonValue::Integer* i = v.as_integer();
  check(i != nullptr && !i->beyond_64_bits);
  if (*read < 0) {
    check(i->negative);
  }
  return *read;
}

// A narrower reading implies the wider ones, with the same value.
template <class Narrow, class Wide>
void check_widens(const std::optional<Narrow>& narrow, const std::optional<Wide>& wide) {
  if (narrow) {
    check(wide && static_cast<Wide>(*narrow) == *wide);
  }
}

void check_typed_readers(const JsonValue& v) {
  const auto i8 = integer_of<std::int8_t>(v);
  const auto i16 = integer_of<std::int16_t>(v);
  const auto i32 = integer_of<std::int32_t>(v);
  const auto i64 = integer_of<std::int64_t>(v);
  const auto u8 = integer_of<std::uint8_t>(v);
  const auto u16 = integer_of<std::uint16_t>(v);
  const auto u32 = integer_of<std::uint32_t>(v);
  const auto u64 = integer_of<std::uint64_t>(v);
  check_widens(i8, i16);
  check_widens(i16, i32);
  check_widens(i32, i64);
  check_widens(u8, u16);
  check_widens(u16, u32);
  check_widens(u32, u64);
  check_widens(u8, i16);
  check_widens(u16, i32);
  check_widens(u32, i64);
  if (u64 && *u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    check(i64 && static_cast<std::uint64_t>(*i64) == *u64);
  }
  if (i64 && *i64 >= 0) {
    check(u64 && *u64 == static_cast<std::uint64_t>(*i64));
  }

  const std::optional<double> d = v.as_double();
  auto f64 = common::read_f64(v, "value");
  check(f64.has_value() == d.has_value());
  if (auto f32 = common::read_f32(v, "value")) {
    check(d.has_value() && std::isfinite(*f32));
  }

  if (auto bytes = common::read_byte_array(v, "value")) {
    const JsonValue::Array* a = v.as_array();
    check(a != nullptr && a->size() == bytes->size());
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      check(integer_of<std::uint8_t>((*a)[i]) == (*bytes)[i]);
    }
  }

  if (auto counter = common::read_u64_decimal_text(v, "value")) {
    check(v.as_string() != nullptr && *v.as_string() == common::u64_decimal_text(*counter));
  }

  // A record of one required and two optional fields, as an object or an array.
  static constexpr common::JsonField kFields[] = {{"a"}, {"b", false}, {"c", false}};
  if (auto record = common::JsonRecord::open(v, kFields)) {
    check(record->get("a") != nullptr);
    if (const JsonValue::Object* o = v.as_object()) {
      for (const JsonValue::Member& m : *o) {
        check(m.first == "a" || m.first == "b" || m.first == "c");
        check(record->get(m.first) == &m.second);
      }
    } else {
      const JsonValue::Array* a = v.as_array();
      check(a != nullptr && !a->empty() && a->size() <= 3);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = common::parse_json(text, JsonMode::strict);
  const auto service = common::parse_json(text, JsonMode::service_answer);
  check_modes_agree(strict, service);
  if (strict) {
    check_accepted(text, *strict, JsonMode::strict);
  }
  if (service) {
    check_accepted(text, *service, JsonMode::service_answer);
    check_typed_readers(*service);
  }
  return 0;
}
