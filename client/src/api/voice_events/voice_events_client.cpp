// The voice session registry: open, close, purge, lookup, and the actor that ends each session.
#include "api/voice_events/voice_events_client.h"

#include <boost/asio/cancellation_state.hpp>

#include <exception>
#include <functional>
#include <random>

#include "api/voice_events/bearer_copy.h"
#include "api/voice_events/realtime_ids.h"
#include "api/voice_events/session_registry.h"
#include "api/voice_events/voice_session_task.h"
#include "kit/ordered_wait.h"

namespace client::voice_events {

namespace {

constexpr realtime::RegistryCodes kVoiceRegistryCodes{
    kVoiceEventsNotAuthenticated, kVoiceEventsRejected, kVoiceEventsStale,
    kVoiceEventsUnavailable,      kVoiceEventsClosed,   kVoiceEventsCancelled};

std::size_t process_seed() {
  static const std::size_t seed = [] {
    std::random_device source;
    return (static_cast<std::size_t>(source()) << 32) ^ source();
  }();
  return seed;
}

// How long a command that found the session's task gone waits for the actor's code.
constexpr auto kTerminalCodeWait = std::chrono::seconds(1);

// The code of a session task that failed, by how far its connection had got.
common::Code panic_code(std::uint8_t connect_phase) {
  switch (connect_phase) {
    case 1:
      return kVoiceEventsActorDnsPanic;
    case 2:
      return kVoiceEventsActorSocketPanic;
    case 3:
      return kVoiceEventsActorHandshakePanic;
    case kConnectPhaseReady:
      return kVoiceEventsActorStreamPanic;
    default:
      return kVoiceEventsActorFailed;
  }
}

// Applies how the task ended: cancelled and stale close the session and unregister it at once;
// every other end stays registered for the page to read, with the queue kept only for a plain
// end.
void record_outcome(VoiceEventsClient& client, const VoiceSessionKey& key,
                    const std::shared_ptr<VoiceSession>& session,
                    const std::optional<common::Code>& outcome) {
  if (!outcome || *outcome == kVoiceEventsClosed) {
    set_voice_session_terminal(*session, kVoiceEventsClosed, false);
  } else if (*outcome == kVoiceEventsCancelled || *outcome == kVoiceEventsStale) {
    close_voice_session(*session, *outcome);
    remove_voice_session(client, key, session);
  } else {
    set_voice_session_terminal(*session, *outcome, true);
  }
}

// The session's actor: runs the session task, turns its end into the terminal code, lingers
// while the page may still read that code, then unregisters the session.
kit::Task<void> voice_session_actor(VoiceEventsOpenRequest request, realtime::BearerCopy bearer,
                                    VoiceSessionKey key, std::shared_ptr<VoiceEventsClient> client,
                                    std::shared_ptr<VoiceSession> session,
                                    kit::WatchReceiver<bool> closed, VoiceSessionInbox inbox,
                                    kit::WatchReceiver<std::uint32_t> auth_changes) {
  const kit::SteadyClock::time_point deadline =
      kit::SteadyClock::now() + client->session_lifetime();

  // The guard sits here, around the wait for the task: a failure that escapes a detached task
  // is lost to the runtime (it ends only that task, and Asio's detached completion swallows it).
  std::optional<common::Code> outcome;
  std::exception_ptr failure;
  std::uint8_t phase_at_failure = 0;
  try {
    VoiceSessionTaskInputs inputs{deadline,          *client,
                                  request,           bearer.text(),
                                  session,           std::move(closed),
                                  std::move(auth_changes), std::move(inbox)};
    kit::Task<std::optional<common::Code>> run = client->run_session()(std::move(inputs));
    outcome = co_await std::move(run);
  } catch (...) {
    failure = std::current_exception();
    phase_at_failure = session->connect_phase.load(std::memory_order_relaxed);
  }
  if (failure) {
    // The runtime cancelling the actor itself (at shutdown) is not the session's failure.
    const kit::asio::cancellation_state cancel =
        co_await kit::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != kit::asio::cancellation_type::none) {
      bearer.erase();
      std::rethrow_exception(failure);
    }
    outcome = panic_code(phase_at_failure);
  }
  bearer.erase();
  record_outcome(*client, key, session, outcome);

  kit::WatchReceiver<bool> closed_rx = session->closed.subscribe();
  kit::WatchReceiver<std::uint32_t> auth_rx = auth::subscribe_auth_epoch(client->auth_state());
  if (auth::auth_epoch_is_current(client->auth_state(), key.auth_epoch) && !closed_rx.borrow()) {
    kit::Task<std::size_t> linger =
        kit::wait_in_order(kit::changed(closed_rx), kit::changed(auth_rx), kit::reached(deadline));
    co_await std::move(linger);
  }
  // A sign-in change can wake this actor before the purge reaches the registry; it then ends the
  // session as the purge would, or the purge would find nothing left to close.
  if (!auth::auth_epoch_is_current(client->auth_state(), key.auth_epoch)) {
    close_voice_session(*session, kVoiceEventsStale);
  }
  remove_voice_session(*client, key, session);
  session->changed.notify_waiters();
}

// The stored terminal code; none while there is none or the lock is poisoned.
std::optional<common::Code> stored_terminal_code(VoiceSession& session) {
  auto state = session.state.lock();
  if (state.poisoned()) {
    return std::nullopt;
  }
  return state->terminal_code;
}

}  // namespace

std::pair<VoiceSessionSenders, VoiceSessionInbox> make_voice_session_channels(
    const kit::Executor& executor) {
  kit::Notifier wake;
  auto [ack_tx, ack_rx] = kit::make_channel<DeliveryAck>(executor, kDeliveryAckCapacity, wake);
  auto [turn_tx, turn_rx] = kit::make_channel<TextTurnCommand>(executor, kTextTurnCapacity, wake);
  auto [command_tx, command_rx] =
      kit::make_channel<VoiceCommand>(executor, kVoiceCommandCapacity, wake);
  return {VoiceSessionSenders{std::move(ack_tx), std::move(turn_tx), std::move(command_tx)},
          VoiceSessionInbox{std::move(ack_rx), std::move(turn_rx), std::move(command_rx),
                            std::move(wake)}};
}

VoiceEventsClient::VoiceEventsClient(std::string endpoint,
                                     std::shared_ptr<auth::AuthState> auth_state,
                                     VoiceEventsOptions options)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      auth_state_(std::move(auth_state)) {
  if (!options_.run_session) {
    options_.run_session = run_voice_session;
  }
}

std::size_t VoiceSessionKeyHash::operator()(const VoiceSessionKey& key) const {
  return std::hash<std::string>{}(key.request_id) ^
         ((static_cast<std::size_t>(key.auth_epoch) + process_seed()) * 0x9e3779b97f4a7c15ull);
}

common::Expected<realtime::RequestEcho> voice_events_open_impl(
    const std::shared_ptr<VoiceEventsClient>& client, const VoiceEventsOpenRequest& request,
    const api::StartTask& start_task) {
  if (auto valid = validate_voice_open(request); !valid) {
    return common::fail(valid.error());
  }
  auth::AuthState& auth_state = client->auth_state();
  if (!auth::auth_epoch_is_current(auth_state, request.auth_epoch)) {
    return common::fail(kVoiceEventsStale);
  }
  kit::WatchReceiver<std::uint32_t> auth_changes = auth::subscribe_auth_epoch(auth_state);
  common::Expected<realtime::BearerCopy> bearer =
      realtime::take_open_bearer(auth_state, request.auth_epoch, kVoiceRegistryCodes);
  if (!bearer) {
    return common::fail(bearer.error());
  }
  purge_stale_voice_sessions(*client);

  VoiceSessionKey key{request.auth_epoch, request.request_id};
  auto [closed_sender, closed_receiver] = kit::make_watch<bool>(false);
  auto [senders, inbox] = make_voice_session_channels(start_task.executor());
  auto session =
      std::make_shared<VoiceSession>(request, std::move(closed_sender), std::move(senders));
  if (auto registered = realtime::register_open_entry(*client, key, session, kMaxVoiceSessions,
                                                      kVoiceRegistryCodes);
      !registered) {
    return common::fail(registered.error());
  }
  start_task(voice_session_actor(request, std::move(*bearer), key, client, session,
                                 std::move(closed_receiver), std::move(inbox),
                                 std::move(auth_changes)));
  return realtime::RequestEcho{request.request_id, request.auth_epoch};
}

common::Expected<void> voice_events_close_impl(VoiceEventsClient& client,
                                               const avatar::RequestKey& key) {
  return realtime::close_registry_entry<VoiceSessionKey>(client, key, kVoiceRegistryCodes,
                                                         close_voice_session);
}

common::Expected<std::shared_ptr<VoiceSession>> find_voice_session(VoiceEventsClient& client,
                                                                   const avatar::RequestKey& key) {
  return realtime::find_registry_entry<VoiceSessionKey, VoiceSession>(client, key,
                                                                      kVoiceRegistryCodes);
}

kit::Task<common::Code> wait_for_terminal_code(std::shared_ptr<VoiceSession> session) {
  // Armed before the first look, so that a code stored right after it still wakes the wait.
  kit::Notifier::Armed armed = session->changed.arm();
  if (std::optional<common::Code> code = stored_terminal_code(*session)) {
    co_return *code;
  }
  const kit::SteadyClock::time_point deadline = kit::SteadyClock::now() + kTerminalCodeWait;
  kit::Task<std::size_t> wait = kit::wait_in_order(kit::reached(deadline), kit::notified(armed));
  co_await std::move(wait);
  co_return stored_terminal_code(*session).value_or(kVoiceEventsActorFailed);
}

bool voice_session_is_live(VoiceEventsClient& client, std::uint32_t auth_epoch,
                           const VoiceSession& session) {
  return realtime::registry_entry_is_live(client, auth_epoch, session);
}

common::Code voice_session_end_code(VoiceEventsClient& client, std::uint32_t auth_epoch) {
  return realtime::registry_end_code(client, auth_epoch, kVoiceRegistryCodes);
}

std::optional<common::Code> voice_session_ended(VoiceEventsClient& client,
                                                std::uint32_t auth_epoch,
                                                const VoiceSession& session) {
  if (voice_session_is_live(client, auth_epoch, session)) {
    return std::nullopt;
  }
  return voice_session_end_code(client, auth_epoch);
}

void remove_voice_session(VoiceEventsClient& client, const VoiceSessionKey& key,
                          const std::shared_ptr<VoiceSession>& session) {
  realtime::remove_registry_entry(client, key, session);
}

void purge_stale_voice_sessions(VoiceEventsClient& client) {
  realtime::purge_stale_registry_entries(client, kVoiceRegistryCodes, close_voice_session);
}

void close_voice_session(VoiceSession& session, common::Code code) {
  session.closed.send(true);
  set_voice_session_terminal(session, code, true);
}

void set_voice_session_terminal(VoiceSession& session, common::Code code, bool clear_queue) {
  {
    auto state = session.state.lock();
    if (!state.poisoned()) {
      state->terminal_code = code;
      if (clear_queue) {
        state->events.clear();
        state->queued_bytes = 0;
      }
    }
  }
  session.changed.notify_waiters();
  if (clear_queue) {
    session.room.notify_waiters();
  }
}

}  // namespace client::voice_events
