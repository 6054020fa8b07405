// ResponseAudioState: what a voice session knows of the answer the service is delivering, shared
// with the device-media grant that plays it on the companion device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/poison_mutex.h"
#include "common/uuid.h"

namespace client::voice_events {

// The most answer audio one response may hold.
inline constexpr std::size_t kMaxResponsePcmBytes = 96000;

struct ResponseAudioState {
  // PCM16 bytes of the accepted chunks of the active response, in order. Only appended to, and
  // emptied when a response starts or is refused.
  std::vector<std::uint8_t> pcm;
  // "response"."id" of the last "response.created", when it was a usable id.
  std::optional<std::string> active_response_id;
  // Counts resets (every "response.created" and every refusal), saturating; copied into each
  // queued event so that the page's audio can be told apart from an earlier response's.
  std::uint64_t generation = 0;
  // What the next chunk must carry.
  std::uint64_t next_sample_offset = 0;
  std::uint64_t next_chunk_index = 0;   // within the current group
  std::uint64_t group_chunk_count = 0;  // 0 between groups
  // "response.done" with status "completed" came between groups.
  bool completed = false;
  // The answer broke a rule: the rest of it is ignored and unusable for device audio.
  bool failed = false;
  // How far the companion device link has read pcm.
  std::uint64_t device_offset = 0;
  // The companion device link's read of pcm in progress, by its lease id.
  std::optional<common::Uuid> device_lease;
};

// Held by the session and by every grant over it; the lock is its own.
using SharedResponseAudioState = std::shared_ptr<common::PoisonMutex<ResponseAudioState>>;

// Ends the answer's audio: marked failed, its audio and device lease dropped, and the generation
// raised (saturating) so that nothing reserved before is ever settled against it.
void refuse_response(ResponseAudioState& state);

// "response"."id" of a frame, when it is a string.
const std::string* response_id_of(const common::JsonValue& frame);

// A frame's response id (none: not a string) names the active response when both are the same
// string, or when the frame has none while no response is active.
bool names_response(const std::optional<std::string>& active, const std::string* id);

// Applies a "response.created", "response.done" or "vq.direct.audio" frame (checked before by
// check_server_frame) to the state; any other frame, or one without a string "type", changes
// nothing. A chunk out of line, or an answer that ends unfinished, refuses the response: that
// only marks it failed (its audio dropped), it is no error of the session.
void handle_voice_response_frame(ResponseAudioState& state, const common::JsonValue& frame);

}  // namespace client::voice_events
