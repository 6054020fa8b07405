// Identifier forms of the realtime event records.
#include "api/voice_events/realtime_ids.h"

#include "common/uuid.h"

namespace client::realtime {

namespace {

bool all_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool prefixed_hex(std::string_view text, std::string_view prefix, std::size_t digits) {
  return text.size() == prefix.size() + digits && text.starts_with(prefix) &&
         all_lower_hex(text.substr(prefix.size()));
}

}  // namespace

bool is_canonical_uuid_text(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  const char version = text[14];
  const char variant = text[19];
  if (version < '1' || version > '8') {
    return false;
  }
  if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b') {
    return false;
  }
  return common::is_canonical_uuid_form(text);
}

bool is_meeting_number(std::string_view text) {
  if (text.size() != 12) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool is_agent_user_id(std::string_view text) {
  return prefixed_hex(text, "agent_", 32);
}

bool is_speaker_user_id(std::string_view text) {
  return prefixed_hex(text, "usr_", 40);
}

}  // namespace client::realtime
