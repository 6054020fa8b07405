// Applying the service's answer frames to a session's answer-audio state.
#include "api/voice_events/response_audio_state.h"

#include <limits>
#include <string_view>

#include "api/voice_events/server_frames.h"
#include "common/base64.h"

namespace client::voice_events {

namespace {

// A "response.created" whose id is longer than this keeps no id, so that response starts out
// failed.
constexpr std::size_t kMaxResponseIdBytes = 128;
constexpr std::uint64_t kMaxChunkCount = 32;

void bump_generation(ResponseAudioState& state) {
  // At the maximum the generation stays put, and start_response then marks every new response
  // failed, since equal generations could no longer tell answers apart.
  if (state.generation < std::numeric_limits<std::uint64_t>::max()) {
    ++state.generation;
  }
}

void start_response(ResponseAudioState& state, const common::JsonValue& frame) {
  bump_generation(state);
  const std::string* id = response_id_of(frame);
  if (id != nullptr && !id->empty() && id->size() <= kMaxResponseIdBytes) {
    state.active_response_id = *id;
  } else {
    state.active_response_id.reset();
  }
  state.pcm.clear();
  state.device_offset = 0;
  state.next_sample_offset = 0;
  state.next_chunk_index = 0;
  state.group_chunk_count = 0;
  state.completed = false;
  // Dropping the lease stops a device read begun on the earlier answer from being settled against
  // this one.
  state.device_lease.reset();
  state.failed = !state.active_response_id.has_value() ||
                 state.generation == std::numeric_limits<std::uint64_t>::max();
}

void end_response(ResponseAudioState& state, const common::JsonValue& frame) {
  if (!names_response(state.active_response_id, response_id_of(frame))) {
    return;
  }
  const common::JsonValue* response = frame.find("response");
  const std::string* status = response == nullptr ? nullptr : response->find_string("status");
  // Completion is accepted only between groups: with 2 of a 3-chunk group in, next_chunk_index is
  // 2 and the answer is refused; any status other than "completed", or none, refuses it too.
  if (status != nullptr && *status == "completed" && state.next_chunk_index == 0) {
    state.completed = true;
    return;
  }
  refuse_response(state);
}

// Whether the chunk continues the response exactly where it stands; appends its audio when so.
bool accept_chunk(ResponseAudioState& state, const common::JsonValue& frame) {
  if (!names_response(state.active_response_id, frame.find_string("response_id"))) {
    return false;
  }
  // An absent member yields no value and never equals the cursor, so it fails; after a first
  // 4800-byte chunk the next one must carry sample_offset 2400.
  if (unsigned_member(frame, "sample_offset") != state.next_sample_offset ||
      unsigned_member(frame, "chunk_index") != state.next_chunk_index) {
    return false;
  }
  const std::string* text = frame.find_string("pcm16_base64");
  const auto pcm = text == nullptr ? std::nullopt : common::base64_decode(*text);
  // An odd byte count would split a 16-bit sample.
  if (!pcm || pcm->empty() || pcm->size() % 2 != 0) {
    return false;
  }
  const auto count = unsigned_member(frame, "chunk_count");
  // The first chunk of a group fixes its count; every later chunk of that group must repeat it.
  if (!count || *count < 1 || *count > kMaxChunkCount ||
      (state.next_chunk_index != 0 && *count != state.group_chunk_count)) {
    return false;
  }
  if (state.completed || state.pcm.size() + pcm->size() > kMaxResponsePcmBytes) {
    return false;
  }
  state.pcm.insert(state.pcm.end(), pcm->begin(), pcm->end());
  state.next_sample_offset += pcm->size() / 2;
  state.group_chunk_count = *count;
  // For a group of 3 the indices run 0, 1, 2; after the third the index reaches 3, and both
  // cursors return to 0 so the next chunk opens a new group.
  if (++state.next_chunk_index == *count) {
    state.next_chunk_index = 0;
    state.group_chunk_count = 0;
  }
  return true;
}

}  // namespace

void refuse_response(ResponseAudioState& state) {
  state.failed = true;
  state.pcm.clear();
  state.device_lease.reset();
  bump_generation(state);
}

const std::string* response_id_of(const common::JsonValue& frame) {
  const common::JsonValue* response = frame.find("response");
  return response == nullptr ? nullptr : response->find_string("id");
}

// A missing id matches only when no response is active; "a" against active "a" matches, against
// none it does not.
bool names_response(const std::optional<std::string>& active, const std::string* id) {
  if (id == nullptr) {
    return !active.has_value();
  }
  return active == *id;
}

void handle_voice_response_frame(ResponseAudioState& state, const common::JsonValue& frame) {
  const std::string* type = frame.find_string("type");
  if (type == nullptr) {
    return;
  }
  if (*type == "response.created") {
    start_response(state, frame);
  } else if (*type == "response.done") {
    end_response(state, frame);
  } else if (*type == "vq.direct.audio" && !state.failed && !accept_chunk(state, frame)) {
    refuse_response(state);
  }
}

}  // namespace client::voice_events
