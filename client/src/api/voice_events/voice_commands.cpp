// The commands that hand a voice session's task one item and wait for its answer. None of them
// talks to a socket; the task does, in the order it takes the items.
#include "api/voice_events/voice_commands.h"

#include <atomic>
#include <optional>
#include <utility>

#include "api/auth/auth_state.h"
#include "api/voice_events/command_reply.h"
#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_session_commands.h"
#include "kit/oneshot.h"
#include "kit/ordered_wait.h"
#include "kit/time.h"
#include "native_api/replies.h"

namespace client::voice_events {

namespace {

using Reply = std::pair<realtime::CommandReply, realtime::CommandReplyReceiver>;

Reply new_reply() {
  return kit::make_oneshot<std::optional<common::Code>>();
}

// What a command does when the task has not answered by its deadline.
enum class OnDeadline : std::uint8_t {
  phase_code,             // answer the connection phase's time-out code; the session goes on
  close_with_phase_code,  // the same, and close the session with it
  close_with_timeout,     // close the session with "voice_events_timeout" and answer it
};

// Waits for the task's answer to an item handed over just now, at most the connect timeout plus
// kCommandReplyGrace, and turns it into the command's outcome.
kit::Task<common::Expected<void>> await_reply(VoiceEventsClient& client, std::uint32_t auth_epoch,
                                              std::shared_ptr<VoiceSession> session,
                                              realtime::CommandReplyReceiver reply,
                                              OnDeadline on_deadline) {
  const kit::SteadyClock::time_point limit =
      kit::SteadyClock::now() + client.connect_timeout() + kCommandReplyGrace;
  kit::Task<std::size_t> waiting = kit::wait_in_order(kit::reached(limit), kit::answered(reply));
  if (co_await std::move(waiting) == 0) {
    common::Code code = kVoiceEventsTimeout;
    if (on_deadline != OnDeadline::close_with_timeout) {
      code = connect_phase_timeout_code(session->connect_phase.load(std::memory_order_relaxed));
    }
    if (on_deadline != OnDeadline::phase_code) {
      close_voice_session(*session, code);
    }
    co_return common::fail(code);
  }
  std::optional<kit::Expected<std::optional<common::Code>, kit::Closed>> got = reply.try_receive();
  if (!got || !*got) {
    // Dropped unanswered: the task went away with the item.
    kit::Task<common::Code> ending = wait_for_terminal_code(std::move(session));
    co_return common::fail(co_await std::move(ending));
  }
  if (**got) {
    co_return common::fail(***got);
  }
  if (std::optional<common::Code> ended = voice_session_ended(client, auth_epoch, *session)) {
    co_return common::fail(*ended);
  }
  co_return common::Expected<void>{};
}

// The session of the key, for a command whose input must come from this computer: a "tessary"
// session is refused.
common::Expected<std::shared_ptr<VoiceSession>> find_host_input_session(
    VoiceEventsClient& client, const avatar::RequestKey& key) {
  common::Expected<std::shared_ptr<VoiceSession>> found = find_voice_session(client, key);
  if (found && (*found)->open_request.microphone_source == MicrophoneSource::tessary) {
    return common::fail(kVoiceEventsRejected);
  }
  return found;
}

// Only a direct session takes a typed turn or microphone input; the microphone commands look it
// up again after the record's check (which may take a while for a large frame), so that a session
// gone meanwhile answers the lookup's code.
common::Expected<std::shared_ptr<VoiceSession>> find_direct_session(
    VoiceEventsClient& client, const avatar::RequestKey& key) {
  common::Expected<std::shared_ptr<VoiceSession>> found = find_voice_session(client, key);
  if (found && !(*found)->direct) {
    return common::fail(kVoiceEventsRejected);
  }
  return found;
}

// Puts the item into the session's command channel without waiting; full, or closed because
// the task has ended: "voice_events_backpressure".
common::Expected<void> hand_over(VoiceSession& session, VoiceCommand item) {
  if (!session.commands.try_send(std::move(item))) {
    return common::fail(kVoiceEventsBackpressure);
  }
  return {};
}

}  // namespace

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<common::Expected<void>> voice_events_text_impl(std::shared_ptr<VoiceEventsClient> client,
                                                         TextTurn turn) {
  if (common::Expected<void> valid = validate_text_turn(turn); !valid) {
    co_return common::fail(valid.error());
  }
  common::Expected<std::shared_ptr<VoiceSession>> found =
      find_direct_session(*client, avatar::RequestKey{turn.request_id, turn.auth_epoch});
  if (!found) {
    co_return common::fail(found.error());
  }
  const std::shared_ptr<VoiceSession> session = std::move(*found);
  Reply reply = new_reply();
  if (!session->text_turns.try_send(
          TextTurnCommand{std::move(turn.turn_id), std::move(turn.text), std::move(reply.first)})) {
    co_return common::fail(kVoiceEventsBackpressure);
  }
  kit::Task<common::Expected<void>> waiting = await_reply(
      *client, turn.auth_epoch, session, std::move(reply.second), OnDeadline::phase_code);
  co_return co_await std::move(waiting);
}

kit::Task<common::Expected<void>> voice_events_mic_impl(std::shared_ptr<VoiceEventsClient> client,
                                                        MicFrame frame) {
  const avatar::RequestKey key{frame.request_id, frame.auth_epoch};
  if (common::Expected<std::shared_ptr<VoiceSession>> first = find_host_input_session(*client, key);
      !first) {
    co_return common::fail(first.error());
  }
  if (common::Expected<void> valid = validate_mic_frame(frame); !valid) {
    co_return common::fail(valid.error());
  }
  common::Expected<std::shared_ptr<VoiceSession>> found = find_direct_session(*client, key);
  if (!found) {
    co_return common::fail(found.error());
  }
  const std::shared_ptr<VoiceSession> session = std::move(*found);
  // Held until the command ends, whichever way: it counts this frame as outstanding.
  kit::Expected<kit::Semaphore::Permit, kit::TryAcquireError> permit =
      session->mic_permits.try_acquire();
  if (!permit) {
    co_return common::fail(kVoiceEventsBackpressure);
  }
  Reply reply = new_reply();
  {
    kit::Task<kit::Gate::Lease> entering = session->mic_send_lock.enter();
    const kit::Gate::Lease send_lock = co_await std::move(entering);
    if (common::Expected<void> handed = hand_over(
            *session, MicFrameCommand{std::move(frame.pcm16_base64), frame.sequence,
                                      frame.sample_offset, std::move(reply.first)});
        !handed) {
      co_return handed;
    }
  }
  kit::Task<common::Expected<void>> waiting =
      await_reply(*client, frame.auth_epoch, session, std::move(reply.second),
                  OnDeadline::close_with_phase_code);
  co_return co_await std::move(waiting);
}

kit::Task<common::Expected<void>> voice_events_mic_end_impl(
    std::shared_ptr<VoiceEventsClient> client, MicEnd end) {
  if (common::Expected<void> valid = validate_mic_end(end); !valid) {
    co_return common::fail(valid.error());
  }
  const avatar::RequestKey key{end.request_id, end.auth_epoch};
  if (common::Expected<std::shared_ptr<VoiceSession>> first = find_host_input_session(*client, key);
      !first) {
    co_return common::fail(first.error());
  }
  common::Expected<std::shared_ptr<VoiceSession>> found = find_direct_session(*client, key);
  if (!found) {
    co_return common::fail(found.error());
  }
  const std::shared_ptr<VoiceSession> session = std::move(*found);
  // Both held until answered: no other end or interrupt, and no frame handed over, meanwhile.
  const std::optional<kit::TryGate::Lease> control = session->control_gate.try_enter();
  if (!control) {
    co_return common::fail(kVoiceEventsRejected);
  }
  kit::Task<kit::Gate::Lease> entering = session->mic_send_lock.enter();
  const kit::Gate::Lease send_lock = co_await std::move(entering);
  // The count of frames written, not handed over: a frame still on its way makes the end early.
  if (end.sequence != session->uplinked_frames.load(std::memory_order_acquire)) {
    co_return common::fail(kVoiceEventsRejected);
  }
  Reply reply = new_reply();
  if (common::Expected<void> handed =
          hand_over(*session, MicEndCommand{end.sequence, std::move(reply.first)});
      !handed) {
    co_return handed;
  }
  kit::Task<common::Expected<void>> waiting = await_reply(
      *client, end.auth_epoch, session, std::move(reply.second), OnDeadline::close_with_timeout);
  co_return co_await std::move(waiting);
}

kit::Task<common::Expected<void>> voice_events_interrupt_impl(
    std::shared_ptr<VoiceEventsClient> client, avatar::RequestKey key) {
  common::Expected<std::shared_ptr<VoiceSession>> found = find_direct_session(*client, key);
  if (!found) {
    co_return common::fail(found.error());
  }
  const std::shared_ptr<VoiceSession> session = std::move(*found);
  const std::optional<kit::TryGate::Lease> control = session->control_gate.try_enter();
  if (!control) {
    co_return common::fail(kVoiceEventsRejected);
  }
  Reply reply = new_reply();
  if (common::Expected<void> handed = hand_over(*session, InterruptCommand{std::move(reply.first)});
      !handed) {
    co_return handed;
  }
  kit::Task<common::Expected<void>> waiting = await_reply(
      *client, key.auth_epoch, session, std::move(reply.second), OnDeadline::close_with_timeout);
  co_return co_await std::move(waiting);
}

namespace {

// A command's body with the services ready: null on success, else the code.
template <class Request>
kit::Task<platform::shell::Reply> answer_with(
    kit::Task<common::Expected<void>> (*body)(std::shared_ptr<VoiceEventsClient>, Request),
    Request request, std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return native_api::reject_code(auth::kAuthTransportUnavailable);
  }
  kit::Task<common::Expected<void>> running =
      body(services->clients()->voice_events, std::move(request));
  const common::Expected<void> outcome = co_await std::move(running);
  co_return outcome ? native_api::resolve_null() : native_api::reject_code(outcome.error());
}

}  // namespace

kit::Task<platform::shell::Reply> voice_events_text(TextTurn request,
                                                    std::shared_ptr<NativeServices> services) {
  return answer_with(&voice_events_text_impl, std::move(request), std::move(services));
}

kit::Task<platform::shell::Reply> voice_events_mic(MicFrame request,
                                                   std::shared_ptr<NativeServices> services) {
  return answer_with(&voice_events_mic_impl, std::move(request), std::move(services));
}

kit::Task<platform::shell::Reply> voice_events_mic_end(MicEnd request,
                                                       std::shared_ptr<NativeServices> services) {
  return answer_with(&voice_events_mic_end_impl, std::move(request), std::move(services));
}

kit::Task<platform::shell::Reply> voice_events_interrupt(avatar::RequestKey request,
                                                         std::shared_ptr<NativeServices> services) {
  return answer_with(&voice_events_interrupt_impl, std::move(request), std::move(services));
}

#pragma GCC diagnostic pop

}  // namespace client::voice_events
