// The shared member rules and the body rules of the agent, meeting and turn routes.
#include "api/business/request_bodies.h"

#include <algorithm>
#include <string>

#include "common/identifiers.h"
#include "common/json_writer.h"
#include "common/text_units.h"
#include "common/uuid.h"
#include "common/white_space.h"

namespace client::api {

namespace {

using common::JsonValue;

// Fails both when the key is missing and when it is not a string, so rule only ever sees text.
bool member_passes(const JsonValue& body, std::string_view key, bool (*rule)(std::string_view)) {
  const std::string* text = body.find_string(key);
  return text != nullptr && rule(*text);
}

// A missing key fails here, whereas is_integer_in alone would need a member to exist.
bool member_integer_in(const JsonValue& body, std::string_view key, std::uint64_t lo,
                       std::uint64_t hi) {
  const JsonValue* member = body.find(key);
  return member != nullptr && is_integer_in(*member, lo, hi);
}

bool has_schema_version_1(const JsonValue& body) {
  return member_integer_in(body, "schemaVersion", 1, 1);
}

bool member_equals(const JsonValue& body, std::string_view key, std::string_view expected) {
  const std::string* text = body.find_string(key);
  return text != nullptr && *text == expected;
}

// The format check itself lives in common::is_prefixed_id; this only fixes the prefix.
bool is_agent_id(std::string_view text) {
  return common::is_prefixed_id(text, "agent_");
}

bool member_is_model_id(const JsonValue& body, std::string_view key) {
  const JsonValue* member = body.find(key);
  return member != nullptr && common::is_realtime_model_id(*member);
}

// An optional member, when present, passes the rule.
bool absent_or(const JsonValue& body, std::string_view key, bool (*rule)(const JsonValue&)) {
  // A member present as JSON null is handed to rule, so it passes only if rule accepts null.
  // is_short_label does not.
  const JsonValue* member = body.find(key);
  return member == nullptr || rule(*member);
}

bool is_invite_token(std::string_view text) {
  // The size test also bounds the scan. Every character must come from A–Z, a–z, 0–9, '-' or '_',
  // with no padding or other symbols.
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

bool is_turn_text(std::string_view text) {
  // Both bounds apply: at most 4096 bytes and at most 1024 UTF-16 units. For example, 1024
  // three-byte characters make 3072 bytes and pass, while 1025 of them fail on units.
  const std::size_t units = common::utf16_len(text);
  return text.size() <= 4096 && units >= 1 && units <= 1024 && has_no_nul(text) &&
         is_non_blank(text);
}

}  // namespace

// The reader keeps a sign and a 64-bit magnitude, and a value too large for 64 bits fails
// outright. Both range ends are inclusive: lo 1, hi 1 accepts only 1. A non-integer JSON number or
// a non-number fails at the null check.
bool is_integer_in(const JsonValue& value, std::uint64_t lo, std::uint64_t hi) {
  const JsonValue::Integer* integer = value.as_integer();
  if (integer == nullptr || integer->beyond_64_bits) {
    return false;
  }
  // "-0" is the integer 0; every other negative value is below every range here.
  if (integer->negative && integer->magnitude != 0) {
    return false;
  }
  return integer->magnitude >= lo && integer->magnitude <= hi;
}

bool is_non_blank(std::string_view text) {
  return !common::trim_whitespace(text).empty();
}

bool has_no_nul(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

bool written_back_within(const JsonValue& value, std::size_t limit) {
  // The writer escapes only what JSON requires and leaves "/" and every other character raw,
  // as the page's JSON.stringify does, so the length is the one the page sees. Key order does not
  // change the length.
  auto text = common::write_json(common::to_sorted_json(value));
  // A failed write counts as over the limit, as does any text longer than limit.
  return text && text->size() <= limit;
}

// Only strings qualify. Whitespace around the label is not counted: the trimmed text must be
// non-empty and at most 80 UTF-16 units.
bool is_short_label(const JsonValue& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) {
    return false;
  }
  const std::string_view trimmed = common::trim_whitespace(*text);
  return !trimmed.empty() && common::utf16_len(trimmed) <= 80;
}

// Checks no key set; each caller runs has_only_keys first. joinedAt must be at least 1, so 0
// fails. requestId, meetingId and agentRuntimeId all need the canonical UUID form.
bool validate_turn_scope(const JsonValue& body) {
  return has_schema_version_1(body) &&
         member_passes(body, "requestId", common::is_canonical_uuid) &&
         member_passes(body, "meetingId", common::is_canonical_uuid) &&
         member_passes(body, "agentRuntimeId", common::is_canonical_uuid) &&
         member_integer_in(body, "joinedAt", 1, kMaxBodyInteger);
}

// requestId here goes through is_valid_uuid rather than is_canonical_uuid, and no schemaVersion is
// expected.
bool validate_agent_profile_body(const JsonValue& body) {
  // "ivra" is the built-in reference character; no other may be created from the page.
  return common::has_only_keys(body, {"requestId", "characterId"}) &&
         member_passes(body, "requestId", common::is_valid_uuid) &&
         member_equals(body, "characterId", "ivra");
}

// The key set is checked first, then schemaVersion and requestId, the two optional members, the
// model, and finally the pair of modes.
bool validate_direct_session_open_body(const JsonValue& body) {
  if (!common::has_only_keys(body,
                             {"schemaVersion", "requestId", "modelId", "inputMode", "outputMode"},
                             {"previousSessionId", "configurationRevision"})) {
    return false;
  }
  if (!has_schema_version_1(body) || !member_passes(body, "requestId", common::is_canonical_uuid)) {
    return false;
  }
  // A present previousSessionId must name a session: null is refused, not read as absent.
  if (const JsonValue* previous = body.find("previousSessionId");
      previous != nullptr &&
      (previous->as_string() == nullptr || !common::is_canonical_uuid(*previous->as_string()))) {
    return false;
  }
  // configurationRevision is optional, but when present it must be an integer from 0 to
  // kMaxBodyInteger. null fails here as well.
  if (const JsonValue* revision = body.find("configurationRevision");
      revision != nullptr && !is_integer_in(*revision, 0, kMaxBodyInteger)) {
    return false;
  }
  if (!member_is_model_id(body, "modelId")) {
    return false;
  }
  const std::string* input = body.find_string("inputMode");
  const std::string* output = body.find_string("outputMode");
  // inputMode allows audio or text, and outputMode allows voice or text. Of the four pairs, the
  // last line refuses audio with text, leaving three.
  if (input == nullptr || (*input != "audio" && *input != "text")) {
    return false;
  }
  if (output == nullptr || (*output != "voice" && *output != "text")) {
    return false;
  }
  // Speech in, text out is no mode the service runs.
  return !(*input == "audio" && *output == "text");
}

// title and displayName are optional. When present, each must be a string that trims to 1 to 80
// UTF-16 units; a JSON null in either fails.
bool validate_meeting_create_body(const JsonValue& body) {
  return common::has_only_keys(body, {"requestId"}, {"title", "displayName"}) &&
         member_passes(body, "requestId", common::is_valid_uuid) &&
         absent_or(body, "title", is_short_label) && absent_or(body, "displayName", is_short_label);
}

// inviteToken is required. A present displayName follows the same label rule as in meeting
// creation.
bool validate_meeting_join_body(const JsonValue& body) {
  return common::has_only_keys(body, {"inviteToken"}, {"displayName"}) &&
         member_passes(body, "inviteToken", is_invite_token) &&
         absent_or(body, "displayName", is_short_label);
}

bool validate_hand_body(const JsonValue& body) {
  // raised must be a JSON boolean, so a number such as 0 or 1 fails.
  return common::has_only_keys(body, {"raised"}) && body.find("raised")->as_bool() != nullptr;
}

// agentUserId is required but may be JSON null, which passes as is. A string must have the agent_
// id form, and any other type fails.
bool validate_floor_body(const JsonValue& body) {
  if (!common::has_only_keys(body, {"agentUserId"})) {
    return false;
  }
  const JsonValue& agent = *body.find("agentUserId");
  return agent.is_null() || (agent.as_string() != nullptr && is_agent_id(*agent.as_string()));
}

// All three members are required: agentUserId must have the agent_ form and modelId must be a
// realtime model id.
bool validate_agent_invite_body(const JsonValue& body) {
  return common::has_only_keys(body, {"requestId", "agentUserId", "modelId"}) &&
         member_passes(body, "requestId", common::is_valid_uuid) &&
         member_passes(body, "agentUserId", is_agent_id) && member_is_model_id(body, "modelId");
}

bool validate_agent_model_body(const JsonValue& body) {
  return common::has_only_keys(body, {"requestId", "modelId"}) &&
         member_passes(body, "requestId", common::is_valid_uuid) &&
         member_is_model_id(body, "modelId");
}

// Same members as a turn scope minus agentRuntimeId, written out directly rather than through
// validate_turn_scope.
bool validate_start_text_body(const JsonValue& body) {
  return common::has_only_keys(body, {"schemaVersion", "requestId", "meetingId", "joinedAt"}) &&
         has_schema_version_1(body) &&
         member_passes(body, "requestId", common::is_canonical_uuid) &&
         member_passes(body, "meetingId", common::is_canonical_uuid) &&
         member_integer_in(body, "joinedAt", 1, kMaxBodyInteger);
}

// The exact key set comes first. floorRevision must be at least 1, and text must pass
// is_turn_text's byte, unit, NUL and blankness tests.
bool validate_text_turn_body(const JsonValue& body) {
  return common::has_only_keys(body, {"schemaVersion", "requestId", "meetingId", "joinedAt",
                                      "agentRuntimeId", "floorRevision", "text"}) &&
         validate_turn_scope(body) &&
         member_integer_in(body, "floorRevision", 1, kMaxBodyInteger) &&
         member_passes(body, "text", is_turn_text);
}

// Only the turn scope is accepted. A text or floorRevision member makes has_only_keys fail.
bool validate_text_turn_cancel_body(const JsonValue& body) {
  return common::has_only_keys(
             body, {"schemaVersion", "requestId", "meetingId", "joinedAt", "agentRuntimeId"}) &&
         validate_turn_scope(body);
}

}  // namespace client::api
