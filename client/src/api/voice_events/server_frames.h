// The checks a voice session holds the service's frames to before it uses them.
//
// Frames are parsed in the service-answer mode (a repeated key keeps its last value), whose
// values keep how each number was written: "the unsigned integer 1" is an integer written as 1,
// never 1.0 or 1e0. Every check here works on that form, never on a rewritten value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"

namespace client::voice_events {

// The longest frame text a voice socket accepts.
inline constexpr std::size_t kMaxServerFrameBytes = 65536;

// A member written as an unsigned 64-bit integer; empty when absent or of another form.
std::optional<std::uint64_t> unsigned_member(const common::JsonValue& object, std::string_view key);

// The text's length is 1 to 65536 bytes, the value an object whose "type" is a non-empty string,
// and a "vq.direct.audio" frame is a well-formed audio chunk (is_voice_audio_chunk). The frame
// comes back unchanged; otherwise "voice_events_invalid_frame".
common::Expected<common::JsonValue> check_server_frame(common::JsonValue frame,
                                                       std::size_t text_length);

// A "vq.direct.audio" frame with exactly its ten members, each within its rule. "session_id" and
// the UUID after "delivery-" are held to the lower-case hyphenated form that re-formats to
// itself; their version and variant are not looked at. The Base64 text is only tested (alphabet,
// padding, length), not decoded.
bool is_voice_audio_chunk(const common::JsonValue& frame);

// A client event id is given and the frame's "error"."event_id" is a string equal to it. The
// frame's "type" is not looked at.
bool error_frame_matches_event(std::optional<std::string_view> event_id,
                               const common::JsonValue& frame);

// The frame is the service's receipt of microphone frame `sequence`: exactly five members,
// "type" "vq.direct.mic.accepted", "schema_version" the integer 1, "session_id" the session's,
// "sequence" the frame's, and "sample_offset" sequence x 2400.
bool is_mic_receipt_for(const common::JsonValue& frame, std::string_view session_id,
                        std::uint64_t sequence);

}  // namespace client::voice_events
