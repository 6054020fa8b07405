// The strict JSON reader, built on nlohmann's event (SAX) parser.
#include "common/json_reader.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/decimal_text.h"

namespace common {

// The return after the switch covers values outside the named enumerators.
std::string_view json_refusal_name(JsonRefusal reason) {
  switch (reason) {
    case JsonRefusal::syntax:
      return "syntax";
    case JsonRefusal::invalid_utf8:
      return "invalid_utf8";
    case JsonRefusal::lone_surrogate:
      return "lone_surrogate";
    case JsonRefusal::duplicate_key:
      return "duplicate_key";
    case JsonRefusal::too_deep:
      return "too_deep";
    case JsonRefusal::not_integer:
      return "not_integer";
    case JsonRefusal::out_of_range:
      return "out_of_range";
    case JsonRefusal::wrong_type:
      return "wrong_type";
    case JsonRefusal::unexpected_key:
      return "unexpected_key";
    case JsonRefusal::missing_key:
      return "missing_key";
    case JsonRefusal::invalid_value:
      return "invalid_value";
  }
  return "syntax";
}

JsonError json_error(JsonRefusal reason, std::string message) {
  return JsonError{reason, std::move(message)};
}

// Integers also read as doubles: those within 64 bits from sign and magnitude (negative, magnitude
// 5 gives -5.0), wider ones from the approximation saved at parse time.
std::optional<double> JsonValue::as_double() const {
  if (const Integer* i = as_integer()) {
    if (i->beyond_64_bits) {
      return i->approximate;
    }
    double m = static_cast<double>(i->magnitude);
    return i->negative ? -m : m;
  }
  if (const double* d = std::get_if<double>(&data_)) {
    return *d;
  }
  return std::nullopt;
}

// Returns the first member with the key by linear scan; objects built by parse_json hold each key
// once, since a repeated key either refuses the text or overwrites the earlier member.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (const Object* o = as_object()) {
    for (const Member& m : *o) {
      if (m.first == key) {
        return &m.second;
      }
    }
  }
  return nullptr;
}

// True only for an object whose every key is listed and that has every required key. Example with
// required {"a"} and optional {"b"}: {"a":1} passes, {"b":1} fails for the missing a,
// {"a":1,"c":2} fails for c.
bool has_only_keys(const JsonValue& value, std::initializer_list<std::string_view> required,
                   std::initializer_list<std::string_view> optional) {
  const JsonValue::Object* object = value.as_object();
  if (object == nullptr) {
    return false;
  }
  const auto contains = [](std::initializer_list<std::string_view> keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  for (const JsonValue::Member& member : *object) {
    if (!contains(required, member.first) && !contains(optional, member.first)) {
      return false;
    }
  }
  return std::all_of(required.begin(), required.end(),
                     [&](std::string_view key) { return value.find(key) != nullptr; });
}

namespace {

using nlohmann::json;

std::string backquoted(std::string_view key) {
  std::string out = "`";
  out.append(key);
  out.push_back('`');
  return out;
}

std::string_view kind_name(JsonValue::Kind k) {
  switch (k) {
    case JsonValue::Kind::null:
      return "null";
    case JsonValue::Kind::boolean:
      return "a boolean";
    case JsonValue::Kind::integer:
      return "an integer";
    case JsonValue::Kind::number:
      return "a number";
    case JsonValue::Kind::string:
      return "a string";
    case JsonValue::Kind::array:
      return "an array";
    case JsonValue::Kind::object:
      return "an object";
  }
  return "a value";
}

// Example message: "`count`: expected an integer, found a string".
JsonError wrong_type(const JsonValue& v, std::string_view what, std::string_view expected) {
  std::string msg = backquoted(what);
  msg += ": expected ";
  msg += expected;
  msg += ", found ";
  msg += kind_name(v.kind());
  return json_error(JsonRefusal::wrong_type, std::move(msg));
}

// Builds the value tree from the parser's events and applies the checks the grammar alone does
// not make. Returning false stops the parser; the refusal is kept in `error`.
class TreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit TreeBuilder(JsonMode mode) : mode_(mode) {}

  // The finished tree, valid only when parsing succeeded and error is empty.
  JsonValue root;
  // The first refusal of the parse; later ones are dropped by refuse.
  std::optional<JsonError> error;

  bool null() { return place(JsonValue()); }
  bool boolean(bool b) { return place(JsonValue::boolean(b)); }
  // Signed events carry values the parser read with a minus sign; the magnitude is stored apart
  // from the sign.
  bool number_integer(number_integer_t v) {
    JsonValue::Integer i;
    i.negative = v < 0;
    // Negating the most negative value would overflow: build the magnitude in unsigned space.
    i.magnitude = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    i.approximate = static_cast<double>(v);
    return place(JsonValue::integer(i));
  }
  // Non-negative integers up to the 64-bit unsigned maximum arrive here with negative left false.
  bool number_unsigned(number_unsigned_t v) {
    JsonValue::Integer i;
    i.magnitude = v;
    i.approximate = static_cast<double>(v);
    return place(JsonValue::integer(i));
  }
  bool number_float(number_float_t v, const string_t& written) {
    // The parser hands integers that do not fit 64 bits over as floats; their written form
    // still says integer.
    if (written.find_first_of(".eE") == string_t::npos) {
      // Only the sign and the double approximation are kept; magnitude stays at its default.
      // Example: "18446744073709551616" becomes beyond_64_bits with approximate
      // 1.8446744073709552e19.
      JsonValue::Integer i;
      i.negative = !written.empty() && written[0] == '-';
      i.beyond_64_bits = true;
      i.approximate = v;
      return place(JsonValue::integer(i));
    }
    return place(JsonValue::number(v));
  }
  bool string(string_t& s) { return place(JsonValue::string(std::move(s))); }
  // Binary values only come from binary input formats; refusing keeps the tree pure JSON.
  bool binary(binary_t&) { return refuse(JsonRefusal::syntax, "binary values are not JSON"); }

  // Depth is checked before the container is placed; its slot then goes on open_ so the following
  // events fill it, with a fresh key table alongside.
  bool start_object(std::size_t) {
    if (!enter() || !place(JsonValue::object())) {
      return false;
    }
    open_.push_back(current_slot_);
    keys_.emplace_back();
    return true;
  }
  // Each key maps to its member's index. In strict mode a repeat is refused; otherwise slot points
  // back at the earlier member so the next value overwrites it and the member keeps its first
  // position.
  bool key(string_t& k) {
    OpenKeys& keys = keys_.back();
    JsonValue::Object* o = open_.back()->as_object();
    // try_emplace copies k into the map before k is moved into the object below; reversing the two
    // would store an emptied key.
    const auto [at, added] = keys.members.try_emplace(k, o->size());
    if (!added) {
      if (mode_ == JsonMode::strict) {
        return refuse(JsonRefusal::duplicate_key, "duplicate key " + backquoted(k));
      }
      // The next value replaces the earlier one where it stands.
      keys.slot = at->second;
      return true;
    }
    // Built in place: the value is filled in by the next event.
    o->emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(k)),
                    std::forward_as_tuple());
    keys.slot = o->size() - 1;
    return true;
  }
  // Both stacks pop together, so keys_.back() always belongs to open_.back().
  bool end_object() {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter() || !place(JsonValue::array())) {
      return false;
    }
    open_.push_back(current_slot_);
    keys_.emplace_back();  // unused for arrays; keeps keys_ in step with open_
    return true;
  }
  bool end_array() {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }

  // Position and token are not used; the refusal is chosen from the words of the parser's message.
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    std::string detail = ex.what();
    // Keep the parser's own words but not its exception tag ("[json.exception.parse_error.101] ").
    if (std::size_t tag_end = detail.find("] ");
        detail.rfind("[json.exception", 0) == 0 && tag_end != std::string::npos) {
      detail.erase(0, tag_end + 2);
    }
    // The tests run in this order, so a message naming both a surrogate and UTF-8 counts as
    // lone_surrogate; anything unmatched stays syntax.
    JsonRefusal reason = JsonRefusal::syntax;
    if (detail.find("surrogate") != std::string::npos) {
      reason = JsonRefusal::lone_surrogate;
    } else if (detail.find("UTF-8") != std::string::npos) {
      reason = JsonRefusal::invalid_utf8;
    } else if (detail.find("number overflow") != std::string::npos) {
      reason = JsonRefusal::out_of_range;
    }
    return refuse(reason, std::move(detail));
  }

 private:
  // Always returns false, so a handler can return its result directly and stop the parser; only
  // the first reason is kept.
  bool refuse(JsonRefusal reason, std::string message) {
    if (!error) {
      error = json_error(reason, std::move(message));
    }
    return false;
  }

  // open_.size() counts the containers open now, so a container that would make kMaxJsonDepth + 1
  // levels is refused.
  bool enter() {
    if (open_.size() >= kMaxJsonDepth) {
      return refuse(JsonRefusal::too_deep,
                    "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return true;
  }

  // Puts v where the parser is: the root, the next array element, or the value of the key just
  // read. Containers stay where they are placed until they close, so pointers to open ones hold.
  bool place(JsonValue v) {
    // current_slot_ records where the value landed, so start_object and start_array can push that
    // slot as the newly open container.
    if (open_.empty()) {
      root = std::move(v);
      current_slot_ = &root;
    } else if (JsonValue::Array* a = open_.back()->as_array()) {
      a->push_back(std::move(v));
      current_slot_ = &a->back();
    } else {
      // The member chosen by key(); in lenient mode this may be an earlier member being
      // overwritten.
      JsonValue& slot = (*open_.back()->as_object())[keys_.back().slot].second;
      slot = std::move(v);
      current_slot_ = &slot;
    }
    return true;
  }

  // The keys of an open object, each with its member's index, and the member the next value
  // goes to.
  struct OpenKeys {
    std::unordered_map<std::string, std::size_t> members;
    std::size_t slot = 0;
  };

  JsonMode mode_;
  // Pointers to the open containers, innermost last.
  std::vector<JsonValue*> open_;
  std::vector<OpenKeys> keys_;
  JsonValue* current_slot_ = nullptr;
};

}  // namespace

Expected<JsonValue, JsonError> parse_json(std::string_view text, JsonMode mode) {
  // The parser skips a UTF-8 byte-order mark; a JSON text on the wire carries none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail(json_error(JsonRefusal::syntax, "byte-order mark before the JSON text"));
  }
  // The parser's lexer reads a NUL byte as the end of its input, so "VALUE\0MORE" would pass as
  // VALUE while callers forward every byte. A NUL is never valid outside a string and must be
  // escaped inside one, so any NUL byte refuses the text.
  if (text.find('\0') != std::string_view::npos) {
    return fail(json_error(JsonRefusal::syntax, "NUL byte in the JSON text"));
  }
  TreeBuilder builder(mode);
  // strict=true makes the parser refuse anything after the single value, and comments are refused
  // as well.
  bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  // The parser can stop without any handler recording a reason, so a generic syntax refusal covers
  // that case.
  if (!ok || builder.error) {
    if (builder.error) {
      return fail(std::move(*builder.error));
    }
    return fail(json_error(JsonRefusal::syntax, "not a JSON text"));
  }
  return std::move(builder.root);
}

namespace detail {

// Picks the reason for a failed integer read: out_of_range first, then a number with a fraction or
// exponent as not_integer (1.5), otherwise wrong_type with the kind found (a string gives "found a
// string").
JsonError json_integer_refusal(const JsonValue& v, std::string_view what, bool out_of_range,
                               std::string_view type_name) {
  if (out_of_range) {
    return json_error(JsonRefusal::out_of_range,
                      backquoted(what) + ": integer outside " + std::string(type_name));
  }
  if (v.kind() == JsonValue::Kind::number) {
    return json_error(JsonRefusal::not_integer,
                      backquoted(what) +
                          ": expected an integer, found a number with a fraction or "
                          "an exponent");
  }
  return wrong_type(v, what, "an integer");
}

}  // namespace detail

Expected<bool, JsonError> read_bool(const JsonValue& v, std::string_view what) {
  if (const bool* b = v.as_bool()) {
    return *b;
  }
  return fail(wrong_type(v, what, "a boolean"));
}

Expected<std::string, JsonError> read_string(const JsonValue& v, std::string_view what) {
  if (const std::string* s = v.as_string()) {
    return *s;
  }
  return fail(wrong_type(v, what, "a string"));
}

Expected<double, JsonError> read_f64(const JsonValue& v, std::string_view what) {
  if (std::optional<double> d = v.as_double()) {
    return *d;
  }
  return fail(wrong_type(v, what, "a number"));
}

// Values past float's range are refused as out_of_range; a tiny value such as 1e-50 loses all
// precision and becomes zero but is accepted.
Expected<float, JsonError> read_f32(const JsonValue& v, std::string_view what) {
  std::optional<double> d = v.as_double();
  if (!d) {
    return fail(wrong_type(v, what, "a number"));
  }
  float f = static_cast<float>(*d);
  if (!std::isfinite(f)) {
    return fail(json_error(JsonRefusal::out_of_range, backquoted(what) + ": number outside f32"));
  }
  return f;
}

// Every element must be an integer from 0 to 255; the first failing element's error is returned,
// named by `what` with no index.
Expected<std::vector<std::uint8_t>, JsonError> read_byte_array(const JsonValue& v,
                                                               std::string_view what) {
  const JsonValue::Array* a = v.as_array();
  if (a == nullptr) {
    return fail(wrong_type(v, what, "an array of bytes"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(a->size());
  for (const JsonValue& element : *a) {
    auto byte = read_integer<std::uint8_t>(element, what);
    if (!byte) {
      return fail(std::move(byte.error()));
    }
    out.push_back(*byte);
  }
  return out;
}

// For unsigned 64-bit values carried as JSON strings: a non-string is wrong_type, while "007",
// "-1" or "" are invalid_value.
Expected<std::uint64_t, JsonError> read_u64_decimal_text(const JsonValue& v,
                                                         std::string_view what) {
  const std::string* s = v.as_string();
  if (s == nullptr) {
    return fail(wrong_type(v, what, "decimal text"));
  }
  if (std::optional<std::uint64_t> n = parse_u64_decimal_text(*s)) {
    return *n;
  }
  return fail(
      json_error(JsonRefusal::invalid_value,
                 backquoted(what) + ": not the decimal text of an unsigned 64-bit integer"));
}

// Object members are matched to fields by key and any unknown key is refused; an array, when
// accepted, fills fields by position. Required fields are checked after either. Example with
// fields {a required, b optional}: [1] sets a only, [1,2,3] is refused.
Expected<JsonRecord, JsonError> JsonRecord::open(const JsonValue& v,
                                                 std::span<const JsonField> fields,
                                                 JsonArrayForm form) {
  std::vector<const JsonValue*> values(fields.size(), nullptr);
  if (const JsonValue::Object* o = v.as_object()) {
    for (const JsonValue::Member& m : *o) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != m.first) {
        ++i;
      }
      if (i == fields.size()) {
        return fail(json_error(JsonRefusal::unexpected_key, "unknown key " + backquoted(m.first)));
      }
      values[i] = &m.second;
    }
  } else if (const JsonValue::Array* a = v.as_array();
             a != nullptr && form == JsonArrayForm::accepted) {
    if (a->size() > fields.size()) {
      return fail(json_error(JsonRefusal::unexpected_key,
                             "array of " + std::to_string(a->size()) + " values for a record of " +
                                 std::to_string(fields.size()) + " fields"));
    }
    for (std::size_t i = 0; i < a->size(); ++i) {
      // The record holds pointers into v, so it is usable only while v lives and is unchanged.
      values[i] = &(*a)[i];
    }
  } else {
    return fail(wrong_type(
        v, "record", form == JsonArrayForm::accepted ? "an object or an array" : "an object"));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && values[i] == nullptr) {
      return fail(json_error(JsonRefusal::missing_key, "missing key " + backquoted(fields[i].key)));
    }
  }
  return JsonRecord(fields, std::move(values));
}

// Null both for a field that was absent and for a key that is not among the fields.
const JsonValue* JsonRecord::get(std::string_view key) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].key == key) {
      return values_[i];
    }
  }
  return nullptr;
}

const JsonValue* JsonRecord::required(std::string_view key) const {
  // One shared null value serves every call, so the returned pointer never dangles.
  static const JsonValue kNull;
  const JsonValue* v = get(key);
  // An optional field asked for as required reads as null, which every typed reader refuses.
  return v != nullptr ? v : &kNull;
}

// Absent and explicit null both give an empty optional; any other non-string is refused as
// wrong_type.
Expected<std::optional<std::string>, JsonError> JsonRecord::nullable_string(
    std::string_view key) const {
  const JsonValue* v = get(key);
  if (v == nullptr || v->is_null()) {
    return std::optional<std::string>();
  }
  auto s = read_string(*v, key);
  if (!s) {
    return fail(std::move(s.error()));
  }
  return std::optional<std::string>(std::move(*s));
}

}  // namespace common
