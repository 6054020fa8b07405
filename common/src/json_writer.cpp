// Compact JSON writing over nlohmann's serializer.
#include "common/json_writer.h"

namespace common {

namespace {

// Indent -1 gives compact output, ensure_ascii false writes non-ASCII as raw UTF-8, and the strict
// handler throws type_error on invalid UTF-8 in a string, which becomes an invalid_utf8 refusal.
template <class J>
Expected<std::string, JsonError> write_compact(const J& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::detail::error_handler_t::strict);
  } catch (const nlohmann::json::type_error& e) {
    return fail(json_error(JsonRefusal::invalid_utf8, e.what()));
  }
}

// J's objects decide the key order: nlohmann::json sorts, nlohmann::ordered_json keeps insertion.
template <class J>
J to_nlohmann(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::null:
      return nullptr;
    case JsonValue::Kind::boolean:
      return *value.as_bool();
    case JsonValue::Kind::integer: {
      const JsonValue::Integer& i = *value.as_integer();
      // Integers beyond 64 bits are written from their double approximation, so digits past double
      // precision are lost.
      if (i.beyond_64_bits) {
        return i.approximate;
      }
      if (!i.negative) {
        return i.magnitude;
      }
      // Every negative integer that fits 64 bits as written fits std::int64_t.
      return static_cast<std::int64_t>(-static_cast<std::int64_t>(i.magnitude - 1) - 1);
    }
    case JsonValue::Kind::number:
      return *value.as_double();
    case JsonValue::Kind::string:
      return *value.as_string();
    case JsonValue::Kind::array: {
      J out = J::array();
      for (const JsonValue& element : *value.as_array()) {
        out.push_back(to_nlohmann<J>(element));
      }
      return out;
    }
    case JsonValue::Kind::object: {
      J out = J::object();
      for (const JsonValue::Member& m : *value.as_object()) {
        // operator[] overwrites a repeated key rather than adding a second member; nlohmann::json
        // then writes the keys sorted, ordered_json in insertion order.
        out[m.first] = to_nlohmann<J>(m.second);
      }
      return out;
    }
  }
  // The return after the switch covers kinds outside the named enumerators.
  return nullptr;
}

}  // namespace

Expected<std::string, JsonError> write_json(const nlohmann::ordered_json& value) {
  return write_compact(value);
}

Expected<std::string, JsonError> write_json(const nlohmann::json& value) {
  return write_compact(value);
}

nlohmann::json to_sorted_json(const JsonValue& value) {
  return to_nlohmann<nlohmann::json>(value);
}

nlohmann::ordered_json to_ordered_json(const JsonValue& value) {
  return to_nlohmann<nlohmann::ordered_json>(value);
}

}  // namespace common
