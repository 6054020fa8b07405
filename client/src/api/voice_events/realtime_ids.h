// Identifier forms of the realtime event records, shared by the voice and text families.
#pragma once

#include <string_view>

namespace client::realtime {

// The shared canonical UUID rule (common::is_canonical_uuid): the lower-case hyphenated form,
// version digit 1 to 8, variant digit 8, 9, a or b; so the nil and all-ones UUIDs fail.
bool is_canonical_uuid_text(std::string_view text);

// 12 ASCII digits.
bool is_meeting_number(std::string_view text);

// "agent_" followed by 32 lower-case hexadecimal digits.
bool is_agent_user_id(std::string_view text);

// "usr_" followed by 40 lower-case hexadecimal digits.
bool is_speaker_user_id(std::string_view text);

// Counters the page holds as numbers stay at or below 2^53 - 1.
inline constexpr unsigned long long kMaxPageInteger = 9007199254740991ull;

}  // namespace client::realtime
