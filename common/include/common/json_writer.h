// Writing JSON: compact text with the key order the caller chose or with sorted keys.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_reader.h"

namespace common {

// Records with a declared shape are built as nlohmann::ordered_json, members inserted in field
// order, and written in that order. Values whose keys go in ascending byte order are built as
// nlohmann::json, whose objects sort their keys bytewise.
//
// Compact text (no whitespace). A string that is not well-formed UTF-8 is refused
// (JsonRefusal::invalid_utf8) instead of being written.
Expected<std::string, JsonError> write_json(const nlohmann::ordered_json& value);
Expected<std::string, JsonError> write_json(const nlohmann::json& value);

// A parsed value as nlohmann::json (object keys in ascending byte order at every level), for
// handing a received value on. An integer beyond 64 bits becomes its nearest double.
nlohmann::json to_sorted_json(const JsonValue& value);

// The same with every object's keys in the order the value holds them (document order), for
// handing a received value on exactly as it came.
nlohmann::ordered_json to_ordered_json(const JsonValue& value);

}  // namespace common
