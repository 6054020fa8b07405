// The page's side of a text stream's hand-over: one frame per pull, and no frame past a delta the
// page has not confirmed.
#include "api/text_events/text_pull.h"

#include <cstdint>
#include <string>
#include <utility>

#include "api/auth/auth_state.h"
#include "api/voice_events/command_reply.h"
#include "api/voice_events/pull_claim.h"
#include "api/voice_events/request_echo.h"
#include "kit/oneshot.h"
#include "kit/ordered_wait.h"
#include "kit/time.h"
#include "native_api/replies.h"

namespace client::text_events {

namespace {

// A queued delta's place in its stream: a text streamId and an unsigned integer sequence.
std::optional<StreamPosition> delta_position(const nlohmann::ordered_json& frame) {
  const auto stream_id = frame.find("streamId");
  const auto sequence = frame.find("sequence");
  if (stream_id == frame.end() || !stream_id->is_string() || sequence == frame.end() ||
      !sequence->is_number_integer()) {
    return std::nullopt;
  }
  if (!sequence->is_number_unsigned() && sequence->get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  return StreamPosition{stream_id->get<std::string>(), sequence->get<std::uint64_t>()};
}

// The pair the acknowledgement names, byte for byte and number for number.
bool names(const std::optional<StreamPosition>& position, const Ack& ack) {
  return position && position->stream_id == ack.stream_id && position->sequence == ack.sequence;
}

// One look at the queue under the state lock: the front frame taken (a delta is then out until
// confirmed), nothing while the queue is empty and the stream goes on, or why nothing can be
// handed out.
common::Expected<PulledFrame> take_next_frame(TextSession& session) {
  auto state = session.state.lock();
  if (state.poisoned()) {
    return common::fail(kTextEventsUnavailable);
  }
  if (state->awaiting_ack || state->ack_in_flight) {
    return common::fail(kTextEventsRejected);
  }
  if (!state->frames.empty()) {
    QueuedTextFrame queued = std::move(state->frames.front());
    state->frames.pop_front();
    state->queued_bytes -= queued.bytes;
    if (queued_frame_type(queued.frame) == kTextDeltaType) {
      std::optional<StreamPosition> position = delta_position(queued.frame);
      if (!position) {
        return common::fail(kTextEventsInvalidFrame);
      }
      state->awaiting_ack = std::move(*position);
    }
    return PulledFrame(std::move(queued.frame));
  }
  if (state->terminal_code) {
    return common::fail(*state->terminal_code);
  }
  return PulledFrame();
}

enum class AckAdmission : std::uint8_t { send, repeat };

// Under the state lock: whether the acknowledgement goes to the stream task (it is then in
// flight) or repeats the last confirmed one, or why it is refused.
common::Expected<AckAdmission> admit_ack(TextSession& session, const Ack& ack) {
  auto state = session.state.lock();
  if (state.poisoned()) {
    return common::fail(kTextEventsUnavailable);
  }
  if (state->ack_in_flight) {
    return common::fail(kTextEventsRejected);
  }
  if (names(state->last_acked, ack)) {
    return AckAdmission::repeat;
  }
  // Checked before the end: a stream that ended with a delta out has forgotten it, so an
  // acknowledgement of that delta names nothing handed out.
  if (!names(state->awaiting_ack, ack)) {
    return common::fail(kTextEventsRejected);
  }
  if (state->terminal_code) {
    return common::fail(kTextEventsClosed);
  }
  state->ack_in_flight = true;
  return AckAdmission::send;
}

// The pull's reply: the request's identifiers echoed, then the frame.
nlohmann::ordered_json text_pull_reply(const avatar::RequestKey& key, const PulledFrame& frame) {
  nlohmann::ordered_json out =
      realtime::request_echo_json(realtime::RequestEcho{key.request_id, key.auth_epoch});
  out["frame"] = frame ? *frame : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<common::Expected<PulledFrame>> text_events_next_impl(
    std::shared_ptr<TextEventsClient> client, avatar::RequestKey key) {
  common::Expected<std::shared_ptr<TextSession>> found = find_text_session(*client, key);
  if (!found) {
    co_return common::fail(found.error());
  }
  const std::shared_ptr<TextSession> session = std::move(*found);
  const std::optional<realtime::PullClaim> claim = realtime::PullClaim::take(session->reader_active);
  if (!claim) {
    co_return common::fail(kTextEventsRejected);
  }
  // Taken once: a wake-up that finds nothing waits only for what is left of it.
  const kit::SteadyClock::time_point deadline = kit::SteadyClock::now() + client->pull_wait();

  PulledFrame frame;
  for (;;) {
    // Armed before the look, so that a frame queued or an end stored after it still wakes us.
    kit::Notifier::Armed armed = session->changed.arm();
    if (!text_session_is_live(*client, key.auth_epoch, *session)) {
      co_return common::fail(text_stream_end_code(*client, key.auth_epoch));
    }
    common::Expected<PulledFrame> taken = take_next_frame(*session);
    if (!taken) {
      co_return common::fail(taken.error());
    }
    if (*taken) {
      frame = std::move(*taken);
      break;
    }
    kit::Task<std::size_t> waiting =
        kit::wait_in_order(kit::reached(deadline), kit::notified(armed));
    if (co_await std::move(waiting) == 0) {
      break;
    }
  }
  // A close or a sign-in change that came meanwhile wins over the frame, which goes with the
  // stream.
  if (!text_session_is_live(*client, key.auth_epoch, *session)) {
    co_return common::fail(text_stream_end_code(*client, key.auth_epoch));
  }
  if (frame && queued_frame_type(*frame) == kTextEndedType) {
    // The page has the whole turn: the stream ends here, its ended frame still delivered.
    remove_text_session(*client, TextSessionKey{key.auth_epoch, key.request_id}, session);
    close_text_session(*session, kTextEventsClosed);
  }
  co_return frame;
}

kit::Task<common::Expected<void>> text_events_ack_impl(std::shared_ptr<TextEventsClient> client,
                                                       Ack ack) {
  if (common::Expected<void> valid = validate_ack(ack); !valid) {
    co_return common::fail(valid.error());
  }
  common::Expected<std::shared_ptr<TextSession>> found =
      find_text_session(*client, avatar::RequestKey{ack.request_id, ack.auth_epoch});
  if (!found) {
    co_return common::fail(found.error());
  }
  const std::shared_ptr<TextSession> session = std::move(*found);
  const common::Expected<AckAdmission> admitted = admit_ack(*session, ack);
  if (!admitted) {
    co_return common::fail(admitted.error());
  }
  if (*admitted == AckAdmission::repeat) {
    co_return common::Expected<void>{};
  }

  std::pair<realtime::CommandReply, realtime::CommandReplyReceiver> reply =
      kit::make_oneshot<std::optional<common::Code>>();
  if (!session->commands.try_send(
          TextAckCommand{ack.stream_id, ack.sequence, std::move(reply.first)})) {
    // Full or without its task: the stream can no longer carry acknowledgements.
    close_text_session(*session, kTextEventsClosed);
    co_return common::fail(kTextEventsClosed);
  }
  const kit::SteadyClock::time_point limit = kit::SteadyClock::now() + kTextAckReplyWait;
  kit::Task<std::size_t> waiting =
      kit::wait_in_order(kit::reached(limit), kit::answered(reply.second));
  std::optional<common::Code> outcome = kTextEventsTimeout;
  if (co_await std::move(waiting) == 1) {
    std::optional<kit::Expected<std::optional<common::Code>, kit::Closed>> got =
        reply.second.try_receive();
    // A reply dropped unanswered: the task went away with the acknowledgement.
    outcome = got && *got ? **got : std::optional<common::Code>(kTextEventsClosed);
  }

  if (!text_session_is_live(*client, ack.auth_epoch, *session)) {
    co_return common::fail(text_stream_end_code(*client, ack.auth_epoch));
  }
  if (outcome) {
    close_text_session(*session, *outcome);
    remove_text_session(*client, TextSessionKey{ack.auth_epoch, ack.request_id}, session);
    co_return common::fail(*outcome);
  }
  co_return common::Expected<void>{};
}

kit::Task<platform::shell::Reply> text_events_next(avatar::RequestKey request,
                                                   std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return native_api::reject_code(auth::kAuthTransportUnavailable);
  }
  kit::Task<common::Expected<PulledFrame>> pulling =
      text_events_next_impl(services->clients()->text_events, request);
  const common::Expected<PulledFrame> pulled = co_await std::move(pulling);
  if (!pulled) {
    co_return native_api::reject_code(pulled.error());
  }
  co_return native_api::resolve_json(text_pull_reply(request, *pulled));
}

kit::Task<platform::shell::Reply> text_events_ack(Ack request,
                                                  std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return native_api::reject_code(auth::kAuthTransportUnavailable);
  }
  kit::Task<common::Expected<void>> acknowledging =
      text_events_ack_impl(services->clients()->text_events, std::move(request));
  const common::Expected<void> acknowledged = co_await std::move(acknowledging);
  if (!acknowledged) {
    co_return native_api::reject_code(acknowledged.error());
  }
  co_return native_api::resolve_null();
}

#pragma GCC diagnostic pop

}  // namespace client::text_events
