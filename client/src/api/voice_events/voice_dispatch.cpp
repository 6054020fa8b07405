// The voice session's frame pipeline and its event queue.
#include "api/voice_events/voice_dispatch.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "api/voice_events/client_events.h"
#include "api/voice_events/mic_receipt_lane.h"
#include "api/voice_events/response_audio_state.h"
#include "api/voice_events/server_frames.h"
#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_socket_codes.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace client::voice_events {

namespace {

using OptionalCode = std::optional<common::Code>;
using network::WebSocketEvent;

// Where a frame goes after the steps that may end the session or consume it.
struct Passed {
  bool consumed = false;
  OptionalCode ended;
};

// The service's late answer to a cancel that a "response.done" settled already: its
// "response_not_active" error for that cancel's event id. Swallowed once.
bool take_late_cancel_error(VoiceTaskState& task, const common::JsonValue& frame) {
  if (!task.answered_cancel_event_id || !frame.has_text("type", "error")) {
    return false;
  }
  const common::JsonValue* error = frame.find("error");
  if (error == nullptr || !error->has_text("code", "response_not_active") ||
      !error_frame_matches_event(std::string_view(*task.answered_cancel_event_id), frame)) {
    return false;
  }
  task.answered_cancel_event_id.reset();
  return true;
}

// Follows the active response; the end of the active one settles an interrupt in flight.
OptionalCode follow_response(VoiceTaskState& task, const common::JsonValue& frame) {
  if (frame.has_text("type", "response.created")) {
    const std::string* id = response_id_of(frame);
    task.active_response_id = id == nullptr ? std::nullopt : std::optional<std::string>(*id);
    return std::nullopt;
  }
  if (!frame.has_text("type", "response.done") ||
      !names_response(task.active_response_id, response_id_of(frame))) {
    return std::nullopt;
  }
  std::optional<ActiveCancel> cancel = std::exchange(task.active_cancel, std::nullopt);
  if (cancel) {
    if (!task.active_response_id || *task.active_response_id != cancel->response_id) {
      // The cancel was for another response than the one that ended: nothing can tell the
      // interrupt how it went, so its reply goes unanswered with the session.
      return kVoiceEventsInvalidFrame;
    }
    const common::JsonValue* response = frame.find("response");
    if (response == nullptr || (!response->has_text("status", "cancelled") &&
                                !response->has_text("status", "completed"))) {
      cancel->reply.send(kVoiceEventsInvalidFrame);
      return kVoiceEventsInvalidFrame;
    }
    cancel->reply.send(std::nullopt);
    task.answered_cancel_event_id = std::move(cancel->event_id);
  }
  task.active_response_id.reset();
  return std::nullopt;
}

// The speech turn's step for the frame; a commit it calls for is written through the lane, and
// once it is written a parked microphone end learns that its turn is over.
kit::Task<OptionalCode> follow_speech(VoiceTaskState& task, const VoiceDispatchContext& context,
                                      const common::JsonValue& frame) {
  SpeechStep step = apply_speech_frame(task.speech, frame);
  if (!step) {
    co_return step.error();
  }
  if (!*step) {
    co_return std::nullopt;
  }
  common::Expected<std::string> text = write_client_event(**step);
  if (!text) {
    co_return text.error();
  }
  // No microphone frame is named, so the lane holds no early receipt for this write.
  kit::Task<MicLaneResult> write = context.lane_write(std::move(*text), std::nullopt);
  kit::Task<MicLaneResult> bounded = context.lane_bound(std::move(write));
  MicLaneResult written = co_await std::move(bounded);
  if (!written) {
    co_return written.error();
  }
  if (task.parked_mic_end_reply) {
    task.parked_mic_end_reply->send(std::nullopt);
    task.parked_mic_end_reply.reset();
  }
  co_return std::nullopt;
}

// A receipt on the main socket is the uplink's only in a direct session that has no receipts
// socket; an audio chunk must be this session's.
Passed check_session_frame(VoiceTaskState& task, const std::optional<std::string>& session_id,
                           const common::JsonValue& frame) {
  if (frame.has_text("type", "vq.direct.mic.accepted")) {
    if (!session_id || task.uplink.receipt_stream_present) {
      return {false, kVoiceEventsInvalidFrame};
    }
    auto applied = apply_mic_receipt(task.uplink, frame, *session_id);
    return applied ? Passed{true, std::nullopt} : Passed{false, applied.error()};
  }
  if (frame.has_text("type", "vq.direct.audio")) {
    const std::string* chunk_session = frame.find_string("session_id");
    const bool ours = session_id ? chunk_session != nullptr && *chunk_session == *session_id
                                 : chunk_session == nullptr;
    if (!ours) {
      return {false, kVoiceEventsInvalidFrame};
    }
  }
  return {};
}

// Whole milliseconds from `from` to `to`, none below 0.
std::uint64_t whole_ms(kit::SteadyClock::time_point from, kit::SteadyClock::time_point to) {
  if (to <= from) {
    return 0;
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The queued frame's "type" is this string.
bool has_type(const nlohmann::json& frame, std::string_view type) {
  const auto found = frame.find("type");
  return found != frame.end() && found->is_string() &&
         found->get_ref<const std::string&>() == type;
}

// Pushes the record at the back of the session's queue if it fits within the bounds, giving it
// its arrival time there, and wakes the pullers. Nothing with `record` left in place: no room.
OptionalCode push_event(const VoiceDispatchContext& context,
                        std::optional<QueuedVoiceEvent>& record) {
  VoiceSession& session = context.session;
  const std::uint32_t epoch = session.open_request.auth_epoch;
  const bool created = has_type(record->frame, "response.created");
  const bool audio = has_type(record->frame, "vq.direct.audio");
  {
    auto state = session.state.lock();
    if (state.poisoned()) {
      return kVoiceEventsUnavailable;
    }
    // Inside the queue's lock, so that a close or a sign-in change that empties the queue is
    // never followed by a frame of the session it ended.
    if (!voice_session_is_live(context.client, epoch, session)) {
      return voice_session_end_code(context.client, epoch);
    }
    if (state->events.size() >= kMaxQueuedVoiceEvents ||
        state->queued_bytes + record->frame_len > kMaxQueuedVoiceBytes) {
      return std::nullopt;
    }
    state->queued_bytes += record->frame_len;
    record->received_at =
        std::chrono::time_point_cast<kit::SteadyClock::duration>(context.clock.now());
    if (created) {
      state->last_audio_at.reset();
    }
    if (audio) {
      if (state->last_audio_at) {
        record->arrival_gap_known = true;
        record->arrival_gap_ms = whole_ms(*state->last_audio_at, record->received_at);
      }
      state->last_audio_at = record->received_at;
    }
    state->events.push_back(std::move(*record));
    record.reset();
  }
  session.changed.notify_waiters();
  return std::nullopt;
}

// Queues the frame, or holds it in the task while the queue has no room for it.
OptionalCode queue_frame(VoiceTaskState& task, const VoiceDispatchContext& context,
                         const common::JsonValue& frame, std::uint64_t frame_len,
                         bool response_applied, std::uint64_t response_generation) {
  std::optional<QueuedVoiceEvent> record(std::in_place);
  record->frame = common::to_sorted_json(frame);
  record->frame_len = frame_len;
  record->response_applied = response_applied;
  record->response_generation = response_generation;
  if (OptionalCode ended = push_event(context, record)) {
    return ended;
  }
  task.held_event = std::move(record);  // empty when it was queued
  return std::nullopt;
}

kit::Task<OptionalCode> run_frame_pipeline(VoiceTaskState& task,
                                           const VoiceDispatchContext& context,
                                           const std::string& text) {
  auto parsed = common::parse_json(text, common::JsonMode::service_answer);
  if (!parsed) {
    co_return kVoiceEventsInvalidFrame;
  }
  common::Expected<common::JsonValue> checked = check_server_frame(std::move(*parsed), text.size());
  if (!checked) {
    co_return checked.error();
  }
  const common::JsonValue& frame = *checked;
  if (take_late_cancel_error(task, frame)) {
    co_return std::nullopt;
  }
  if (OptionalCode ended = follow_response(task, frame)) {
    co_return ended;
  }
  kit::Task<OptionalCode> speech = follow_speech(task, context, frame);
  if (OptionalCode ended = co_await std::move(speech)) {
    co_return ended;
  }
  VoiceSession& session = context.session;
  const std::optional<std::string>& session_id = session.open_request.session_id;
  const Passed passed = check_session_frame(task, session_id, frame);
  if (passed.ended || passed.consumed) {
    co_return passed.ended;
  }

  bool response_applied = false;
  std::uint64_t response_generation = 0;
  if (session_id) {
    // The gate keeps the start of an answer from landing in the middle of a device's read of the
    // previous one.
    kit::Gate::Lease gate;
    if (frame.has_text("type", "response.created")) {
      kit::Task<kit::Gate::Lease> entering = session.delivery_gate.enter();
      gate = co_await std::move(entering);
    }
    {
      auto response = session.response_state->lock();
      if (response.poisoned()) {
        co_return kVoiceEventsUnavailable;
      }
      handle_voice_response_frame(*response, frame);
      response_generation = response->generation;
    }
    response_applied = true;
  }
  co_return queue_frame(task, context, frame, text.size(), response_applied, response_generation);
}

}  // namespace

kit::Task<std::optional<common::Code>> handle_main_socket_event(VoiceTaskState& task,
                                                                const VoiceDispatchContext& context,
                                                                network::WebSocketEvent event) {
  if (event.kind != WebSocketEvent::Kind::text) {
    co_return voice_socket_event_code(event);
  }
  kit::Task<OptionalCode> pipeline = run_frame_pipeline(task, context, event.data);
  co_return co_await std::move(pipeline);
}

std::optional<common::Code> queue_held_event(VoiceTaskState& task,
                                             const VoiceDispatchContext& context) {
  if (!task.held_event) {
    return std::nullopt;
  }
  return push_event(context, task.held_event);
}

std::optional<common::Code> handle_receipts_socket_event(VoiceTaskState& task,
                                                         const VoiceSession& session,
                                                         network::WebSocketEvent event) {
  const std::optional<std::string>& session_id = session.open_request.session_id;
  if (event.kind == WebSocketEvent::Kind::text && !session_id) {
    return kVoiceEventsInvalidFrame;  // a meeting session has no uplink to receipt
  }
  // No frame is being written, so no receipt is held early: every one is paired at once.
  std::optional<common::JsonValue> early;
  return take_receipt_event(std::move(event), task.uplink, session_id.value_or(std::string()),
                            std::nullopt, early);
}

}  // namespace client::voice_events
