// The shared identifier rules of the service's records other than UUIDs (common/uuid.h holds
// those): prefixed hexadecimal ids and the realtime model names.
#pragma once

#include <string_view>

#include "common/json_reader.h"

namespace common {

// The prefix followed by exactly 40 (prefix "usr_") or 32 (any other prefix, "agent_" say)
// characters "0"-"9" or "a"-"f".
bool is_prefixed_id(std::string_view text, std::string_view prefix);

// One of the realtime models the service offers: "gpt-realtime-2.1-mini", "gpt-realtime-2.1" or
// "doubao-realtime"; the JSON form must be a string with one of those values.
bool is_realtime_model_id(std::string_view text);
bool is_realtime_model_id(const JsonValue& value);

}  // namespace common
