// The strict JSON reader: one parsed value per text, and typed readers for records with exact keys.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace common {

// Why the reader refused a text or a value. Callers map these to their own codes.
enum class JsonRefusal : std::uint8_t {
  syntax,          // not JSON at all (including a byte-order mark or trailing bytes)
  invalid_utf8,    // a string is not well-formed UTF-8
  lone_surrogate,  // a \u escape names half of a surrogate pair without its other half
  duplicate_key,   // one object names a key twice
  too_deep,        // arrays and objects nested more than kMaxJsonDepth deep
  not_integer,     // a number with a fraction or an exponent where an integer is required
  out_of_range,    // an integer outside the field's width or sign, or a number no float holds
  wrong_type,      // a value of another JSON type than the field's
  unexpected_key,  // an object key (or an array element) the record does not declare
  missing_key,     // a required key of the record is absent
  invalid_value,   // a value of the right type outside the field's set (enumerations, forms)
};

// The refusal's snake_case name.
std::string_view json_refusal_name(JsonRefusal reason);

struct JsonError {
  JsonRefusal reason;
  std::string message;  // readable detail, naming the key where there is one
};

// Arrays and objects may nest this deep; one level deeper is refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

// One parsed JSON value. Numbers keep how they were written: an integer (no fraction, no
// exponent) keeps its exact value, or the mark that it needs more than 64 bits; anything else is
// a number. Object members keep their document order; keys are unique.
class JsonValue {
 public:
  struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;  // |value|; meaningless when beyond_64_bits
    bool beyond_64_bits = false;  // written as an integer too large for any 64-bit field
    double approximate = 0;       // the value as a double, for readers that take any number
  };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  enum class Kind : std::uint8_t { null, boolean, integer, number, string, array, object };

  JsonValue() = default;
  static JsonValue boolean(bool b) { return JsonValue(b); }
  static JsonValue integer(Integer i) { return JsonValue(i); }
  static JsonValue number(double d) { return JsonValue(d); }
  static JsonValue string(std::string s) { return JsonValue(std::move(s)); }
  static JsonValue array() { return JsonValue(Array{}); }
  static JsonValue object() { return JsonValue(Object{}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  // Empty (nullptr) when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&data_); }
  const Integer* as_integer() const { return std::get_if<Integer>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }
  // The value of an integer or a number as a double; empty for other kinds.
  std::optional<double> as_double() const;
  // The member of an object with this key; nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;
  // The text of the member with this key; nullptr when absent, not a string, or not an object.
  const std::string* find_string(std::string_view key) const {
    const JsonValue* member = find(key);
    return member == nullptr ? nullptr : member->as_string();
  }
  // The member with this key is a string equal to `text`.
  bool has_text(std::string_view key, std::string_view text) const {
    const std::string* member = find_string(key);
    return member != nullptr && *member == text;
  }

 private:
  template <class V>
  explicit JsonValue(V v) : data_(std::move(v)) {}
  // Alternative order matches Kind.
  std::variant<std::monostate, bool, Integer, double, std::string, Array, Object> data_;
};

// How a text is read. Our own records are strict. What the remote service sends is read the way
// the page's JSON.parse reads it, so that the page and the client derive the same value from one
// answer: a repeated key keeps its last value, in the position of its first appearance. Every
// other rule is the same in both modes.
enum class JsonMode : std::uint8_t { strict, service_answer };

// Reads one JSON text (RFC 8259, UTF-8, no byte-order mark). Refuses nesting deeper than
// kMaxJsonDepth, lone surrogates and (strict mode) duplicate keys at any depth, each with its own
// reason.
Expected<JsonValue, JsonError> parse_json(std::string_view text, JsonMode mode = JsonMode::strict);

// Typed readers of one value; `what` names it in the refusal message (a key, usually).
// Integers are judged by their written form: a fraction or an exponent is not an integer (1.0 is
// refused), and the value must fit Int, sign included.
template <class Int>
requires std::integral<Int> &&
    (!std::same_as<Int, bool>)Expected<Int, JsonError> read_integer(const JsonValue& v,
                                                                    std::string_view what);
Expected<bool, JsonError> read_bool(const JsonValue& v, std::string_view what);
Expected<std::string, JsonError> read_string(const JsonValue& v, std::string_view what);
// Any number that a float holds (an integer or not); out of its range is refused.
Expected<float, JsonError> read_f32(const JsonValue& v, std::string_view what);
Expected<double, JsonError> read_f64(const JsonValue& v, std::string_view what);
// Bytes written as an array of integers 0 to 255.
Expected<std::vector<std::uint8_t>, JsonError> read_byte_array(const JsonValue& v,
                                                               std::string_view what);
// A 64-bit counter written as decimal text (common/decimal_text.h).
Expected<std::uint64_t, JsonError> read_u64_decimal_text(const JsonValue& v, std::string_view what);

// A refusal for callers that judge values themselves.
JsonError json_error(JsonRefusal reason, std::string message);

// The value is an object, every required key is present and no key other than the required and
// optional ones occurs; member values are not examined.
bool has_only_keys(const JsonValue& value, std::initializer_list<std::string_view> required,
                   std::initializer_list<std::string_view> optional = {});

// One declared field of a record.
struct JsonField {
  std::string_view key;
  bool required = true;
};

enum class JsonArrayForm : std::uint8_t { refused, accepted };

// Reads a record with an exact key set: an object whose keys are all declared and include every
// required one, or, where the record allows it, an array of its values in field order (trailing
// optional fields may be left out). Field lookups afterwards go by key.
class JsonRecord {
 public:
  // `fields` must outlive the record (a static table, usually).
  static Expected<JsonRecord, JsonError> open(const JsonValue& v, std::span<const JsonField> fields,
                                              JsonArrayForm form = JsonArrayForm::accepted);

  // The field's value; nullptr when an optional field is absent (a present null is a value).
  // Asking for an undeclared key is a programming error and answers nullptr.
  const JsonValue* get(std::string_view key) const;

  // Typed reads of a required field.
  template <class Int>
  Expected<Int, JsonError> integer(std::string_view key) const {
    return read_integer<Int>(*required(key), key);
  }
  Expected<bool, JsonError> boolean(std::string_view key) const {
    return read_bool(*required(key), key);
  }
  Expected<std::string, JsonError> string(std::string_view key) const {
    return read_string(*required(key), key);
  }
  // A string field that may be absent (if declared optional) or null: both read as empty.
  Expected<std::optional<std::string>, JsonError> nullable_string(std::string_view key) const;

 private:
  JsonRecord(std::span<const JsonField> fields, std::vector<const JsonValue*> values)
      : fields_(fields), values_(std::move(values)) {}
  const JsonValue* required(std::string_view key) const;

  std::span<const JsonField> fields_;
  std::vector<const JsonValue*> values_;  // by field index; nullptr = absent
};

// ---- implementation of the integer reader ----

namespace detail {
JsonError json_integer_refusal(const JsonValue& v, std::string_view what, bool out_of_range,
                               std::string_view type_name);
}

template <class Int>
requires std::integral<Int> &&
    (!std::same_as<Int, bool>)Expected<Int, JsonError> read_integer(const JsonValue& v,
                                                                    std::string_view what) {
  constexpr std::string_view kName = std::is_signed_v<Int> ? (sizeof(Int) == 1   ? "i8"
                                                              : sizeof(Int) == 2 ? "i16"
                                                              : sizeof(Int) == 4 ? "i32"
                                                                                 : "i64")
                                                           : (sizeof(Int) == 1   ? "u8"
                                                              : sizeof(Int) == 2 ? "u16"
                                                              : sizeof(Int) == 4 ? "u32"
                                                                                 : "u64");
  const JsonValue::Integer* i = v.as_integer();
  if (i == nullptr) {
    return fail(detail::json_integer_refusal(v, what, false, kName));
  }
  if (i->beyond_64_bits) {
    return fail(detail::json_integer_refusal(v, what, true, kName));
  }
  if (i->negative) {
    if constexpr (std::is_signed_v<Int>) {
      // The most negative value's magnitude is one more than the largest positive value.
      const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + 1;
      if (i->magnitude <= limit) {
        return static_cast<Int>(-static_cast<std::int64_t>(i->magnitude - 1) - 1);
      }
    } else if (i->magnitude == 0) {
      return Int{0};  // "-0"
    }
    return fail(detail::json_integer_refusal(v, what, true, kName));
  }
  if (i->magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
    return fail(detail::json_integer_refusal(v, what, true, kName));
  }
  return static_cast<Int>(i->magnitude);
}

}  // namespace common
