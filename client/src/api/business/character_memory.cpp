// The memory query, import and wipe body rules.
#include "api/business/character_memory.h"

#include <algorithm>
#include <string>

#include "api/business/request_bodies.h"
#include "common/text_units.h"
#include "common/uuid.h"
#include "common/white_space.h"

namespace client::api {

namespace {

using common::JsonValue;

// Called only after has_only_keys has required requestId, so find returns a member here. A
// non-string requestId fails through the null check.
bool is_v4_request_id(const JsonValue& body) {
  const std::string* id = body.find("requestId")->as_string();
  return id != nullptr && common::is_canonical_uuid_v4(*id);
}

// 20 to 35 ASCII bytes with "T" at index 10; the calendar form is the service's to judge.
bool is_time_stamp(const JsonValue& value) {
  // The size test runs before the index, so (*text)[10] is always in range. A 19-byte text is
  // refused before position 10 is read, and a non-string fails at once.
  const std::string* text = value.as_string();
  if (text == nullptr || text->size() < 20 || text->size() > 35 || (*text)[10] != 'T') {
    return false;
  }
  return std::all_of(text->begin(), text->end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Applied to each element of messages. Role and content are required, the three time keys are
// optional, and anything else refuses the whole import.
bool is_message(const JsonValue& message) {
  if (!common::has_only_keys(message, {"role", "content"},
                             {"sent_at", "received_at", "completed_at"})) {
    return false;
  }
  const std::string* role = message.find("role")->as_string();
  if (role == nullptr || (*role != "assistant" && *role != "user")) {
    return false;
  }
  const std::string* content = message.find("content")->as_string();
  // Length is counted in UTF-16 units, so a character outside the basic plane counts as 2. With
  // 4000 such characters the content reaches the 8000 limit.
  if (content == nullptr || !is_non_blank(*content) || !has_no_nul(*content) ||
      common::utf16_len(*content) > 8000) {
    return false;
  }
  // Only an answer is completed: a user's message has no completion time.
  if (*role == "user" && message.find("completed_at") != nullptr) {
    return false;
  }
  // A time key that is absent passes. One that is present must be a string of the time-stamp
  // shape.
  for (std::string_view key : {"sent_at", "received_at", "completed_at"}) {
    const JsonValue* time = message.find(key);
    if (time != nullptr && !is_time_stamp(*time)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Blankness is judged on the raw text, but the 2000-unit limit applies to the trimmed text.
// Whitespace around the query therefore does not count toward it.
bool validate_memory_query_body(const JsonValue& body) {
  if (!common::has_only_keys(body, {"schemaVersion", "requestId", "text"})) {
    return false;
  }
  const std::string* text = body.find("text")->as_string();
  return is_integer_in(*body.find("schemaVersion"), 1, 1) && is_v4_request_id(body) &&
         text != nullptr && has_no_nul(*text) && is_non_blank(*text) &&
         common::utf16_len(common::trim_whitespace(*text)) <= 2000 &&
         written_back_within(body, 8192);
}

bool validate_memory_import_body(const JsonValue& body) {
  // The size check runs before any member is read, so an oversized body is refused without walking
  // up to 100 messages.
  if (!common::has_only_keys(body, {"messages"}, {"session_time"}) ||
      !written_back_within(body, 48000)) {
    return false;
  }
  if (const JsonValue* session_time = body.find("session_time");
      session_time != nullptr && !is_time_stamp(*session_time)) {
    return false;
  }
  const JsonValue::Array* messages = body.find("messages")->as_array();
  // A non-array or an empty array fails. std::all_of stops at the first message that fails
  // is_message.
  return messages != nullptr && !messages->empty() && messages->size() <= 100 &&
         std::all_of(messages->begin(), messages->end(), is_message);
}

bool validate_memory_wipe_body(const JsonValue& body) {
  if (!common::has_only_keys(body, {"schemaVersion", "requestId", "expectedEpoch", "confirm"})) {
    return false;
  }
  const std::string* confirm = body.find("confirm")->as_string();
  // confirm must equal the exact phrase, so any other string refuses the wipe even when every
  // other member passes.
  return is_integer_in(*body.find("schemaVersion"), 1, 1) && confirm != nullptr &&
         *confirm == "clear-current-character" && is_v4_request_id(body) &&
         is_integer_in(*body.find("expectedEpoch"), 0, 2147483646);
}

}  // namespace client::api
