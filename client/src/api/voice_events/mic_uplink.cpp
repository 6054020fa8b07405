// Admitting, writing and pairing a direct session's microphone frames.
#include "api/voice_events/mic_uplink.h"

#include <utility>

#include "api/voice_events/client_events.h"
#include "api/voice_events/server_frames.h"
#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_records.h"

namespace client::voice_events {

namespace {

// Answers the frame's waiter and fails the caller with the same code, so the command and the
// session end for one reason.
common::Expected<void> refuse(MicFrameCommand& frame, common::Code code) {
  frame.reply.send(code);
  return common::fail(code);
}

// The unmute commit the new input calls for, then the frame's event. `frame` keeps its numbers
// and reply; its Base64 text moves into the event and is gone once the event is written out.
kit::Task<MicLaneResult> write_mic_frame(SpeechTurnState& speech, kit::SteadyClock::time_point now,
                                         std::string_view session_id, MicFrameCommand& frame,
                                         const MicFrameWrite& write) {
  SpeechStep unmute = note_input_active(speech, now);
  if (!unmute) {
    co_return common::fail(unmute.error());
  }
  // An unmute commit is written only when note_input_active yields one; its write names no frame,
  // so the lane holds no early receipt for it, and its failure stops the frame's own write.
  if (*unmute) {
    auto text = write_client_event(**unmute);
    if (!text) {
      co_return common::fail(text.error());
    }
    kit::Task<MicLaneResult> unmute_write = write(std::move(*text), std::nullopt);
    MicLaneResult written = co_await std::move(unmute_write);
    if (!written) {
      co_return written;
    }
  }
  std::optional<std::string> text;
  {
    ClientEvent event = mic_frame_event(session_id, frame.sequence, frame.sample_offset,
                                        std::move(frame.pcm16_base64));
    // Swapping with an empty string leaves the moved-from member empty and gives back its
    // capacity.
    std::string().swap(frame.pcm16_base64);
    auto written_out = write_client_event(event);
    if (!written_out) {
      co_return common::fail(written_out.error());
    }
    text = std::move(*written_out);
  }
  kit::Task<MicLaneResult> frame_write = write(std::move(*text), frame.sequence);
  co_return co_await std::move(frame_write);
}

}  // namespace

common::Expected<void> admit_mic_frame(MicUplink& uplink, MicFrameCommand frame) {
  // Refuses once 24 frames are held: with 23 held, the frame is admitted and makes 24.
  if (held_mic_frames(uplink) > kMaxHeldMicFrames - 1) {
    return refuse(frame, kVoiceEventsBackpressure);
  }
  // The first test short-circuits, so the subtraction never wraps; for next_sequence 10, sequences
  // 10 to 33 pass and 34 is refused.
  if (frame.sequence < uplink.next_sequence ||
      frame.sequence - uplink.next_sequence >= kMaxHeldMicFrames ||
      !is_mic_sample_offset(frame.sequence, frame.sample_offset)) {
    return refuse(frame, kVoiceEventsRejected);
  }
  if (uplink.queued.contains(frame.sequence)) {
    return refuse(frame, kVoiceEventsRejected);
  }
  const std::uint64_t sequence = frame.sequence;
  uplink.queued.emplace(sequence, std::move(frame));
  return {};
}

std::size_t held_mic_frames(const MicUplink& uplink) {
  return uplink.queued.size() + uplink.in_flight.size();
}

std::optional<MicFrameCommand> take_next_mic_frame(MicUplink& uplink) {
  // Only next_sequence itself is taken: with next_sequence 5 and frames 6 and 7 queued, nothing
  // comes out until 5 arrives.
  auto next = uplink.queued.find(uplink.next_sequence);
  if (next == uplink.queued.end()) {
    return std::nullopt;
  }
  MicFrameCommand frame = std::move(next->second);
  uplink.queued.erase(next);
  return frame;
}

void mark_mic_frame_written(MicUplink& uplink, MicFrameCommand frame) {
  // Frames are written strictly in sequence, so in_flight stays in ascending order and its front
  // is the oldest.
  ++uplink.next_sequence;
  uplink.in_flight.push_back(std::move(frame));
}

common::Expected<void> apply_mic_receipt(MicUplink& uplink, const common::JsonValue& receipt,
                                         std::string_view session_id) {
  if (uplink.in_flight.empty()) {
    return common::fail(kVoiceEventsInvalidFrame);
  }
  // The oldest frame is popped even when the receipt does not match it, and is then answered with
  // the failure.
  MicFrameCommand oldest = std::move(uplink.in_flight.front());
  uplink.in_flight.pop_front();
  if (!is_mic_receipt_for(receipt, session_id, oldest.sequence)) {
    return refuse(oldest, kVoiceEventsInvalidFrame);
  }
  oldest.reply.send(std::nullopt);
  return {};
}

bool is_mic_drained(const MicUplink& uplink) {
  return uplink.queued.empty() && uplink.in_flight.empty();
}

kit::Task<common::Expected<void>> pump_mic_frame(
    MicUplink& uplink, SpeechTurnState& speech, const std::optional<std::string>& session_id,
    MicFrameCommand frame, kit::SteadyClock::time_point now, const MicFrameWrite& write,
    const MicWriteBound& bound, std::atomic<std::uint64_t>& uplinked_frames) {
  if (!session_id || frame.sequence != uplink.next_sequence ||
      !is_mic_sample_offset(frame.sequence, frame.sample_offset)) {
    co_return refuse(frame, kVoiceEventsRejected);
  }
  kit::Task<MicLaneResult> writes = write_mic_frame(speech, now, *session_id, frame, write);
  kit::Task<MicLaneResult> bounded = bound(std::move(writes));
  MicLaneResult written = co_await std::move(bounded);
  if (!written) {
    // On the bound's expiry the frame goes out of scope with its reply unanswered, which its
    // waiter reads as the task being gone.
    if (written.error() == kVoiceEventsTimeout) {
      co_return common::fail(kVoiceEventsTimeout);
    }
    co_return refuse(frame, written.error());
  }
  std::optional<common::JsonValue> early_receipt = std::move(*written);
  // Marked before the early receipt is applied: the lane holds one only while nothing was in
  // flight, so the frame pushed here is the front it pairs with.
  mark_mic_frame_written(uplink, std::move(frame));
  if (early_receipt) {
    auto applied = apply_mic_receipt(uplink, *early_receipt, *session_id);
    if (!applied) {
      co_return applied;
    }
  }
  // Reached only when the writes and any early receipt succeeded; the release store publishes the
  // count of frames written.
  uplinked_frames.store(uplink.next_sequence, std::memory_order_release);
  co_return common::Expected<void>{};
}

}  // namespace client::voice_events
