// The body rules of the allow-listed service routes, and the member rules they share.
//
// Each rule takes the body already parsed and answers whether it may be sent. Rules only accept
// or refuse: the text of the body is sent as the page wrote it. Members are checked in a fixed
// order and the first failure refuses; the answer does not depend on the order. The rules of
// the character's configuration and memory live in character_configuration.h and
// character_memory.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_reader.h"

namespace client::api {

// The largest integer the page holds exactly as a number (2^53 - 1).
inline constexpr std::uint64_t kMaxBodyInteger = 9007199254740991ull;

// ---- member rules shared by the body rules ----

// A JSON integer by its written form (1.0 and 1e0 are not) whose value lies in lo..hi.
bool is_integer_in(const common::JsonValue& value, std::uint64_t lo, std::uint64_t hi);

// A string that is not empty once common::trim_whitespace has trimmed it.
bool is_non_blank(std::string_view text);

// A string holding no U+0000.
bool has_no_nul(std::string_view text);

// The value written again as compact JSON text, the way the page writes it, is at most `limit`
// bytes long.
bool written_back_within(const common::JsonValue& value, std::size_t limit);

// A string that is non-blank and whose trimmed text is at most 80 UTF-16 code units long.
bool is_short_label(const common::JsonValue& value);

// The members every text-turn body shares: schemaVersion 1; requestId, meetingId and
// agentRuntimeId canonical UUIDs; joinedAt an integer 1 to 2^53 - 1. The key set is the caller's.
bool validate_turn_scope(const common::JsonValue& body);

// ---- body rules of the agent, meeting and turn routes ----

bool validate_agent_profile_body(const common::JsonValue& body);
bool validate_direct_session_open_body(const common::JsonValue& body);
bool validate_meeting_create_body(const common::JsonValue& body);
bool validate_meeting_join_body(const common::JsonValue& body);
bool validate_hand_body(const common::JsonValue& body);
bool validate_floor_body(const common::JsonValue& body);
bool validate_agent_invite_body(const common::JsonValue& body);
bool validate_agent_model_body(const common::JsonValue& body);
bool validate_start_text_body(const common::JsonValue& body);
bool validate_text_turn_body(const common::JsonValue& body);
bool validate_text_turn_cancel_body(const common::JsonValue& body);

}  // namespace client::api
