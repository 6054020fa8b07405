// The page's side of a voice session's delivery: readiness, the long poll of its queue, and the
// acknowledgement of each audio chunk taken.
//
// Every wait here races its sources with kit::wait_in_order, in the subsystem's one order: the
// sign-in change, the session's close, the deadline or the delivery slot, then the session's
// `changed`. Interest in `changed` is armed before each look at the session, so an event queued
// or a phase set between the look and the wait still ends the wait.
#include "api/voice_events/voice_pull.h"

#include <utility>

#include "api/auth/auth_state.h"
#include "api/voice_events/pull_claim.h"
#include "api/voice_events/voice_events_codes.h"
#include "common/json_writer.h"
#include "kit/channel.h"
#include "kit/ordered_wait.h"
#include "kit/time.h"
#include "native_api/replies.h"

namespace client::voice_events {

namespace {

constexpr std::string_view kAudioChunkType = "vq.direct.audio";

// The frame's "type" is the string of an audio chunk.
bool is_audio_chunk(const nlohmann::json& frame) {
  const auto type = frame.find("type");
  return type != frame.end() && type->is_string() &&
         type->get_ref<const std::string&>() == kAudioChunkType;
}

// What one look at the queue found under the state lock.
struct QueueLook {
  std::optional<QueuedVoiceEvent> taken;
  std::optional<common::Code> code;  // poisoned lock, or the terminal code of a drained queue
};

QueueLook take_front(VoiceSession& session) {
  QueueLook look;
  {
    auto state = session.state.lock();
    if (state.poisoned()) {
      return {std::nullopt, kVoiceEventsUnavailable};
    }
    if (state->events.empty()) {
      return {std::nullopt, state->terminal_code};
    }
    look.taken = std::move(state->events.front());
    state->events.pop_front();
    state->queued_bytes -= look.taken->frame_len;
  }
  // A frame that found the queue full may fit now.
  session.room.notify_waiters();
  return look;
}

// Under the state lock: a stored code that ends what a pull hands out; "voice_events_closed"
// lets the queue drain and ends nothing.
std::optional<common::Code> blocking_terminal_code(VoiceSession& session) {
  auto state = session.state.lock();
  if (state.poisoned()) {
    return kVoiceEventsUnavailable;
  }
  if (state->terminal_code && *state->terminal_code != kVoiceEventsClosed) {
    return state->terminal_code;
  }
  return std::nullopt;
}

// A place in the session's delivery slot. The reservation runs as a child that may start only
// after the pull has returned, so it holds the session itself.
kit::Task<kit::Expected<kit::SendPermit<DeliveryAck>, kit::Closed>> reserve_delivery_slot(
    std::shared_ptr<VoiceSession> session) {
  co_return co_await session->delivery_acks.reserve();
}

// Hands the taken chunk's id to the session task through the one slot of `delivery_acks`. Nothing:
// the chunk is delivered (acknowledged, or left unacknowledged by a task that ended normally).
kit::Task<std::optional<common::Code>> deliver_audio_ack(VoiceEventsClient& client,
                                                         std::uint32_t auth_epoch,
                                                         std::shared_ptr<VoiceSession> session,
                                                         const std::string& delivery_id) {
  kit::WatchReceiver<std::uint32_t> auth_changes =
      auth::subscribe_auth_epoch(client.auth_state());
  kit::WatchReceiver<bool> closed = session->closed.subscribe();
  if (std::optional<common::Code> ended = voice_session_ended(client, auth_epoch, *session)) {
    co_return ended;
  }
  // The reservation runs beside this wait so that the wait only looks at it: a slot reserved by
  // a losing child goes back with the dropped child. It ends with Closed once the task has
  // released its receiver, so a task that is gone is judged before the bound.
  const kit::Executor executor = co_await kit::asio::this_coro::executor;
  kit::ChildTask<kit::Expected<kit::SendPermit<DeliveryAck>, kit::Closed>> slot =
      kit::spawn_child(executor, reserve_delivery_slot(session));
  const kit::SteadyClock::time_point limit = kit::SteadyClock::now() + kDeliverySlotWait;
  kit::Task<std::size_t> waiting = kit::wait_in_order(
      kit::changed(auth_changes), kit::changed(closed), kit::finished(slot), kit::reached(limit));
  const std::size_t winner = co_await std::move(waiting);
  if (winner == 0) {
    co_return kVoiceEventsStale;
  }
  if (winner == 1) {
    co_return voice_session_end_code(client, auth_epoch);
  }
  if (std::optional<common::Code> ended = voice_session_ended(client, auth_epoch, *session)) {
    co_return ended;
  }
  if (winner == 3) {
    close_voice_session(*session, kVoiceEventsBackpressure);
    co_return kVoiceEventsBackpressure;
  }
  kit::ChildTask<kit::Expected<kit::SendPermit<DeliveryAck>, kit::Closed>>::Result reserved =
      slot.take();
  if (!reserved || !*reserved) {
    // The task is gone with its receiver: the chunk goes out as the session's end allows.
    kit::Task<common::Code> ending = wait_for_terminal_code(session);
    const common::Code code = co_await std::move(ending);
    if (std::optional<common::Code> ended = voice_session_ended(client, auth_epoch, *session)) {
      co_return ended;
    }
    if (code == kVoiceEventsClosed) {
      co_return std::nullopt;
    }
    co_return code;
  }
  kit::SendPermit<DeliveryAck> permit = std::move(**reserved);
  auto state = session->state.lock();
  if (state.poisoned()) {
    co_return kVoiceEventsUnavailable;
  }
  if (!state->terminal_code) {
    permit.send(DeliveryAck{delivery_id});
    co_return std::nullopt;
  }
  if (*state->terminal_code == kVoiceEventsClosed) {
    co_return std::nullopt;
  }
  co_return state->terminal_code;
}

}  // namespace

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<common::Expected<realtime::RequestEcho>> voice_events_ready_impl(
    std::shared_ptr<VoiceEventsClient> client, avatar::RequestKey key) {
  common::Expected<std::shared_ptr<VoiceSession>> found = find_voice_session(*client, key);
  if (!found) {
    co_return common::fail(found.error());
  }
  const std::shared_ptr<VoiceSession> session = std::move(*found);
  kit::WatchReceiver<std::uint32_t> auth_changes =
      auth::subscribe_auth_epoch(client->auth_state());
  kit::WatchReceiver<bool> closed = session->closed.subscribe();
  const kit::SteadyClock::time_point deadline =
      kit::SteadyClock::now() + client->connect_timeout() + kReadyGrace;
  for (;;) {
    kit::Notifier::Armed armed = session->changed.arm();
    if (std::optional<common::Code> ended = voice_session_ended(*client, key.auth_epoch, *session)) {
      co_return common::fail(*ended);
    }
    {
      auto state = session->state.lock();
      if (state.poisoned()) {
        co_return common::fail(kVoiceEventsUnavailable);
      }
      if (state->terminal_code) {
        co_return common::fail(*state->terminal_code);
      }
    }
    if (session->connect_phase.load(std::memory_order_relaxed) == kConnectPhaseReady) {
      co_return realtime::RequestEcho{key.request_id, key.auth_epoch};
    }
    kit::Task<std::size_t> waiting =
        kit::wait_in_order(kit::changed(auth_changes), kit::changed(closed),
                           kit::reached(deadline), kit::notified(armed));
    switch (co_await std::move(waiting)) {
      case 0:
        co_return common::fail(kVoiceEventsStale);
      case 1:
        co_return common::fail(kVoiceEventsCancelled);
      case 2: {
        const common::Code code =
            connect_phase_timeout_code(session->connect_phase.load(std::memory_order_relaxed));
        close_voice_session(*session, code);
        co_return common::fail(code);
      }
      default:
        break;
    }
  }
}

kit::Task<common::Expected<PulledVoiceEvent>> voice_events_next_impl(
    std::shared_ptr<VoiceEventsClient> client, avatar::RequestKey key) {
  common::Expected<std::shared_ptr<VoiceSession>> found = find_voice_session(*client, key);
  if (!found) {
    co_return common::fail(found.error());
  }
  const std::shared_ptr<VoiceSession> session = std::move(*found);
  const std::optional<realtime::PullClaim> claim =
      realtime::PullClaim::take(session->pull_in_progress);
  if (!claim) {
    co_return common::fail(kVoiceEventsRejected);
  }
  // Taken once: a wake-up that finds nothing waits only for what is left of it.
  const kit::SteadyClock::time_point deadline = kit::SteadyClock::now() + client->pull_wait();

  std::optional<QueuedVoiceEvent> taken;
  for (;;) {
    kit::Notifier::Armed armed = session->changed.arm();
    if (std::optional<common::Code> ended = voice_session_ended(*client, key.auth_epoch, *session)) {
      co_return common::fail(*ended);
    }
    QueueLook look = take_front(*session);
    if (look.taken) {
      taken = std::move(look.taken);
      break;
    }
    if (look.code) {
      co_return common::fail(*look.code);
    }
    kit::Task<std::size_t> waiting =
        kit::wait_in_order(kit::reached(deadline), kit::notified(armed));
    if (co_await std::move(waiting) == 0) {
      break;
    }
  }

  PulledVoiceEvent pulled;
  const bool audio = taken && is_audio_chunk(taken->frame);
  if (audio) {
    pulled.timing = DeliveryTiming{
        taken->arrival_gap_known ? std::optional<std::uint64_t>(taken->arrival_gap_ms)
                                 : std::nullopt,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       kit::SteadyClock::now() - taken->received_at)
                                       .count())};
  }

  if (std::optional<common::Code> ended = voice_session_ended(*client, key.auth_epoch, *session)) {
    co_return common::fail(*ended);
  }
  if (audio) {
    const auto id = taken->frame.find("delivery_id");
    if (id != taken->frame.end() && id->is_string()) {
      kit::Task<std::optional<common::Code>> acknowledging = deliver_audio_ack(
          *client, key.auth_epoch, session, id->get_ref<const std::string&>());
      if (std::optional<common::Code> failed = co_await std::move(acknowledging)) {
        co_return common::fail(*failed);
      }
    }
  }

  if (std::optional<common::Code> ended = voice_session_ended(*client, key.auth_epoch, *session)) {
    co_return common::fail(*ended);
  }
  if (std::optional<common::Code> code = blocking_terminal_code(*session)) {
    co_return common::fail(*code);
  }
  if (taken) {
    pulled.frame = std::move(taken->frame);
  }
  co_return pulled;
}

common::Expected<std::string, common::JsonError> voice_pull_reply_text(
    const avatar::RequestKey& key, const PulledVoiceEvent& pulled) {
  common::Expected<std::string, common::JsonError> echo = common::write_json(
      realtime::request_echo_json(realtime::RequestEcho{key.request_id, key.auth_epoch}));
  if (!echo) {
    return echo;
  }
  std::string out = std::move(*echo);
  out.pop_back();  // the echo's closing brace: the frame and the timing follow
  out += ",\"frame\":";
  if (pulled.frame) {
    common::Expected<std::string, common::JsonError> frame = common::write_json(*pulled.frame);
    if (!frame) {
      return frame;
    }
    out += *frame;
  } else {
    out += "null";
  }
  if (pulled.timing) {
    out += ",\"timing\":{\"arrivalGapMs\":";
    out += pulled.timing->arrival_gap_ms ? std::to_string(*pulled.timing->arrival_gap_ms) : "null";
    out += ",\"queueMs\":";
    out += std::to_string(pulled.timing->queue_ms);
    out += '}';
  }
  out += '}';
  return out;
}

kit::Task<platform::shell::Reply> voice_events_ready(avatar::RequestKey request,
                                                     std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return native_api::reject_code(auth::kAuthTransportUnavailable);
  }
  kit::Task<common::Expected<realtime::RequestEcho>> waiting =
      voice_events_ready_impl(services->clients()->voice_events, request);
  const common::Expected<realtime::RequestEcho> ready = co_await std::move(waiting);
  if (!ready) {
    co_return native_api::reject_code(ready.error());
  }
  co_return native_api::resolve_json(realtime::request_echo_json(*ready));
}

kit::Task<platform::shell::Reply> voice_events_next(avatar::RequestKey request,
                                                    std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return native_api::reject_code(auth::kAuthTransportUnavailable);
  }
  kit::Task<common::Expected<PulledVoiceEvent>> pulling =
      voice_events_next_impl(services->clients()->voice_events, request);
  const common::Expected<PulledVoiceEvent> pulled = co_await std::move(pulling);
  if (!pulled) {
    co_return native_api::reject_code(pulled.error());
  }
  common::Expected<std::string, common::JsonError> text = voice_pull_reply_text(request, *pulled);
  if (!text) {
    co_return platform::shell::Reply::refused("the result could not be written as JSON: " +
                                              text.error().message);
  }
  co_return platform::shell::Reply::value(std::move(*text));
}

#pragma GCC diagnostic pop

}  // namespace client::voice_events
