// The text stream registry: open, close, purge, lookup, and the task that ends each stream.
#include "api/text_events/text_events_client.h"

#include <functional>
#include <random>

#include "api/service_endpoint.h"
#include "api/text_events/run_text_stream.h"
#include "api/voice_events/realtime_ids.h"
#include "api/voice_events/session_registry.h"
#include "kit/ordered_wait.h"

namespace client::text_events {

namespace {

// The text family's codes for the shared registry helpers; the braces fill RegistryCodes by
// position, so the order here decides which code each helper reports.
constexpr realtime::RegistryCodes kTextRegistryCodes{
    kTextEventsNotAuthenticated, kTextEventsRejected, kTextEventsStale,
    kTextEventsUnavailable,      kTextEventsClosed,   kTextEventsCancelled};

std::size_t process_seed() {
  // Drawn once per process; static initialisation makes the first call race-free across threads.
  // It mixes two random_device draws, the first shifted into the high bits.
  static const std::size_t seed = [] {
    std::random_device source;
    return (static_cast<std::size_t>(source()) << 32) ^ source();
  }();
  return seed;
}

// Runs the stream, records how it ended, lingers while the page may still drain it, then closes
// and unregisters it.
kit::Task<void> text_stream_task(TextStreamInputs inputs) {
  // Copied out before the run, which takes inputs by reference, so the cleanup below never depends
  // on what the run left in them.
  const std::shared_ptr<TextEventsClient> client = inputs.client;
  const std::shared_ptr<TextSession> session = inputs.session;
  const TextSessionKey key = inputs.key;
  // The deadline counts from the task's start and bounds both the run and the linger below.
  const kit::SteadyClock::time_point deadline = kit::SteadyClock::now() + client->stream_deadline();
  kit::Task<std::optional<common::Code>> run = client->run_stream()(deadline, inputs);
  const std::optional<common::Code> outcome = co_await std::move(run);
  // What only the run used goes with it: an acknowledgement still queued drops its reply, so its
  // command learns that the stream is gone, and the token is overwritten.
  inputs.commands.close();
  inputs.bearer.erase();

  // Stale or cancelled streams end at once. No lingering is needed, because the page gets the same
  // code from the liveness check.
  if (outcome == kTextEventsStale || outcome == kTextEventsCancelled) {
    close_text_session(*session, *outcome);
    remove_text_session(*client, key, session);
  } else if (!outcome || *outcome == kTextEventsClosed) {
    set_text_session_terminal(*session, kTextEventsClosed, false);
  } else {
    set_text_session_terminal(*session, *outcome, true);
  }

  // Subscribed before the liveness check, so a close or sign-in change that comes just after the
  // check still ends the wait.
  kit::WatchReceiver<bool> closed_rx = session->closed.subscribe();
  kit::WatchReceiver<std::uint32_t> auth_rx = auth::subscribe_auth_epoch(client->auth_state());
  if (text_session_is_live(*client, key.auth_epoch, *session)) {
    kit::Task<std::size_t> linger =
        kit::wait_in_order(kit::changed(auth_rx), kit::changed(closed_rx), kit::reached(deadline));
    co_await std::move(linger);
  }
  // Reached on every path. remove_text_session only drops the entry while it still holds this
  // session, so a newer stream under the same key is kept.
  close_text_session(*session, kTextEventsClosed);
  remove_text_session(*client, key, session);
}

// Removes the queued delta frames (frames of every other type keep their order) and recounts
// the bytes of the frames left.
void drop_queued_text_frames(TextSessionState& state) {
  // Example: queued [delta 10 bytes, ended 5 bytes, delta 7 bytes] leaves [ended] with
  // queued_bytes 5.
  std::deque<QueuedTextFrame> kept;
  std::uint64_t bytes = 0;
  for (QueuedTextFrame& f : state.frames) {
    if (queued_frame_type(f.frame) != kTextDeltaType) {
      bytes += f.bytes;
      kept.push_back(std::move(f));
    }
  }
  state.frames = std::move(kept);
  state.queued_bytes = bytes;
}

}  // namespace

// The view points into the frame's own string, so it is valid only while that frame lives
// unchanged.
std::string_view queued_frame_type(const nlohmann::ordered_json& frame) {
  const auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) {
    return {};
  }
  return type->get_ref<const std::string&>();
}

std::size_t TextSessionKeyHash::operator()(const TextSessionKey& key) const {
  // The epoch is offset by the process seed and multiplied with unsigned wrap-around, then XORed
  // with the request id's hash. Bucket placement therefore differs from process to process.
  return std::hash<std::string>{}(key.request_id) ^
         ((static_cast<std::size_t>(key.auth_epoch) + process_seed()) * 0x9e3779b97f4a7c15ull);
}

TextEventsClient::TextEventsClient(std::string endpoint,
                                   std::shared_ptr<auth::AuthState> auth_state,
                                   TextEventsOptions options)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      auth_state_(std::move(auth_state)) {
  // Tests can supply their own run; otherwise the real socket run is used.
  if (!options_.run_stream) {
    options_.run_stream = run_text_stream;
  }
}

std::shared_ptr<TextEventsClient> text_events_endpoint(std::shared_ptr<auth::AuthState> auth,
                                                       TextEventsOptions options) {
  std::string endpoint = api::socket_origin_text(auth->base_url());
  return std::make_shared<TextEventsClient>(std::move(endpoint), std::move(auth),
                                            std::move(options));
}

common::Expected<realtime::RequestEcho> text_events_open_impl(
    const std::shared_ptr<TextEventsClient>& client, const TextEventsOpenRequest& request,
    const api::StartTask& start_task) {
  if (auto valid = validate_text_open(request); !valid) {
    return common::fail(valid.error());
  }
  auth::AuthState& auth_state = client->auth_state();
  // Subscribed before the bearer is taken, so the task also sees an epoch change that happens
  // during the open.
  kit::WatchReceiver<std::uint32_t> auth_changes = auth::subscribe_auth_epoch(auth_state);
  common::Expected<realtime::BearerCopy> bearer =
      realtime::take_open_bearer(auth_state, request.auth_epoch, kTextRegistryCodes);
  if (!bearer) {
    return common::fail(bearer.error());
  }
  // Checked again after taking the bearer, since the sign-in may have moved on between the two
  // looks.
  if (!auth::auth_epoch_is_current(auth_state, request.auth_epoch)) {
    return common::fail(kTextEventsStale);
  }
  // Stale streams are purged first, so they no longer take any of the kMaxTextSessions slots.
  purge_stale_text_sessions(*client);

  TextSessionKey key{request.auth_epoch, request.request_id};
  auto [closed_sender, closed_receiver] = kit::make_watch<bool>(false);
  kit::Notifier commands_wake;
  // Capacity kTextAckCapacity (1): at most one acknowledgement waits for the task, and
  // commands_wake fires on every change to the channel.
  auto [ack_sender, ack_receiver] =
      kit::make_channel<TextAckCommand>(start_task.executor(), kTextAckCapacity, commands_wake);
  auto session = std::make_shared<TextSession>(std::move(closed_sender), std::move(ack_sender));
  // Refused when the registry is full or the key is already present; nothing has been started yet,
  // so the open leaves nothing behind.
  if (auto registered = realtime::register_open_entry(*client, key, session, kMaxTextSessions,
                                                      kTextRegistryCodes);
      !registered) {
    return common::fail(registered.error());
  }
  start_task(text_stream_task(TextStreamInputs{request, std::move(*bearer), std::move(key), client,
                                               std::move(session), std::move(closed_receiver),
                                               std::move(auth_changes),
                                               std::move(ack_receiver), std::move(commands_wake)}));
  // Returned as soon as the task is handed to start_task; connecting happens later inside that
  // task.
  return realtime::RequestEcho{request.request_id, request.auth_epoch};
}

common::Expected<void> text_events_close_impl(TextEventsClient& client,
                                              const avatar::RequestKey& key) {
  return realtime::close_registry_entry<TextSessionKey>(client, key, kTextRegistryCodes,
                                                        close_text_session);
}

common::Expected<std::shared_ptr<TextSession>> find_text_session(TextEventsClient& client,
                                                                 const avatar::RequestKey& key) {
  return realtime::find_registry_entry<TextSessionKey, TextSession>(client, key,
                                                                    kTextRegistryCodes);
}

bool text_session_is_live(TextEventsClient& client, std::uint32_t auth_epoch,
                          const TextSession& session) {
  return realtime::registry_entry_is_live(client, auth_epoch, session);
}

common::Code text_stream_end_code(TextEventsClient& client, std::uint32_t auth_epoch) {
  return realtime::registry_end_code(client, auth_epoch, kTextRegistryCodes);
}

void remove_text_session(TextEventsClient& client, const TextSessionKey& key,
                         const std::shared_ptr<TextSession>& session) {
  realtime::remove_registry_entry(client, key, session);
}

void purge_stale_text_sessions(TextEventsClient& client) {
  realtime::purge_stale_registry_entries(client, kTextRegistryCodes, close_text_session);
}

void close_text_session(TextSession& session, common::Code code) {
  // The closed flag goes out before the state changes, so watchers of closed stop even if the
  // state lock turns out to be poisoned.
  session.closed.send(true);
  set_text_session_terminal(session, code, true);
}

void set_text_session_terminal(TextSession& session, common::Code code, bool drop_all) {
  {
    auto state = session.state.lock();
    // With a poisoned lock the state is left alone, but waiters are still woken below.
    if (!state.poisoned()) {
      state->terminal_code = code;
      bool reset_acks = false;
      if (drop_all) {
        state->frames.clear();
        state->queued_bytes = 0;
        reset_acks = true;
      } else if (code == kTextEventsClosed && !state->unacked_deltas.empty()) {
        drop_queued_text_frames(*state);
        reset_acks = true;
      }
      if (reset_acks) {
        state->unacked_deltas.clear();
        state->awaiting_ack.reset();
        state->ack_in_flight = false;
      }
    }
  }
  // Notified after the lock is released, so woken pulls can take it straight away.
  session.changed.notify_waiters();
}

}  // namespace client::text_events
