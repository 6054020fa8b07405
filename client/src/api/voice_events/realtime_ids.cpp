// Identifier forms of the realtime event records.
#include "api/voice_events/realtime_ids.h"

#include "common/identifiers.h"
#include "common/uuid.h"

namespace client::realtime {

bool is_canonical_uuid_text(std::string_view text) {
  return common::is_canonical_uuid(text);
}

bool is_meeting_number(std::string_view text) {
  // The length test comes first, so a string of 11 or 13 digits fails before any byte is read;
  // signs, spaces and non-ASCII digits fail the byte test below.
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
  return common::is_prefixed_id(text, "agent_");
}

bool is_speaker_user_id(std::string_view text) {
  return common::is_prefixed_id(text, "usr_");
}

}  // namespace client::realtime
