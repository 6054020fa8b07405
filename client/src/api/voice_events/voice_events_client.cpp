// The voice session registry: open, close, purge, and the actor that ends each session.
#include "api/voice_events/voice_events_client.h"

#include <functional>
#include <random>

#include "api/voice_events/realtime_ids.h"
#include "kit/time.h"

namespace client::voice_events {

namespace {

std::size_t process_seed() {
  static const std::size_t seed = [] {
    std::random_device source;
    return (static_cast<std::size_t>(source()) << 32) ^ source();
  }();
  return seed;
}

// The session's connection. The transport that would carry the session socket is not part of
// this build, so every run ends as a socket whose route cannot be established does, unless the
// sign-in changed or the session was closed first (checked in that order, as every wait of the
// session task polls them).
common::Code run_voice_session(VoiceEventsClient& client, VoiceSession& session,
                               std::uint32_t auth_epoch,
                               const kit::WatchReceiver<std::uint32_t>& auth_changes) {
  if (auth_changes.has_changed() || !auth::auth_epoch_is_current(client.auth_state(), auth_epoch)) {
    return kVoiceEventsStale;
  }
  if (session.closed.borrow()) {
    return kVoiceEventsCancelled;
  }
  return kVoiceEventsSocketFailed;
}

// The session's actor: runs the session, turns its end into the terminal code, lingers while
// the page may still read that code, then unregisters the session.
kit::Task<void> voice_session_actor(std::shared_ptr<VoiceEventsClient> client,
                                    std::shared_ptr<VoiceSession> session, VoiceSessionKey key,
                                    kit::WatchReceiver<std::uint32_t> auth_changes) {
  const auto deadline = kit::SteadyClock::now() + VoiceEventsClient::kSessionLifetime;
  const common::Code outcome = run_voice_session(*client, *session, key.auth_epoch, auth_changes);
  if (outcome == kVoiceEventsCancelled || outcome == kVoiceEventsStale) {
    close_voice_session(*session, outcome);
    remove_voice_session(*client, key, session);
  } else {
    set_voice_session_terminal(*session, outcome, outcome != kVoiceEventsClosed);
  }

  auto closed_rx = session->closed.subscribe();
  auto auth_rx = subscribe_auth_epoch(client->auth_state());
  if (auth::auth_epoch_is_current(client->auth_state(), key.auth_epoch) && !closed_rx.borrow()) {
    co_await kit::race(closed_rx.changed(), auth_rx.changed(), kit::sleep_until(deadline));
  }
  // A sign-in change can wake this actor before the purge reaches the registry; it then ends the
  // session as the purge would, or the purge would find nothing left to close.
  if (!auth::auth_epoch_is_current(client->auth_state(), key.auth_epoch)) {
    close_voice_session(*session, kVoiceEventsStale);
  }
  remove_voice_session(*client, key, session);
  session->changed.notify_waiters();
}

}  // namespace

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
  auto bearer = auth::current_bearer(auth_state);
  if (!bearer) {
    return common::fail(kVoiceEventsNotAuthenticated);
  }
  if (bearer->auth_epoch != request.auth_epoch) {
    return common::fail(kVoiceEventsStale);
  }
  // The connection this build lacks would carry the token; it is not kept beyond this check.
  bearer->token.clear();
  purge_stale_voice_sessions(*client);

  VoiceSessionKey key{request.auth_epoch, request.request_id};
  auto [closed_sender, closed_receiver] = kit::make_watch<bool>(false);
  auto session = std::make_shared<VoiceSession>(request, std::move(closed_sender));
  {
    auto map = client->sessions().lock();
    if (map.poisoned()) {
      return common::fail(kVoiceEventsUnavailable);
    }
    if (map->size() >= kMaxVoiceSessions || map->contains(key)) {
      return common::fail(kVoiceEventsRejected);
    }
    insert_voice_session(*map, key, session);
  }
  if (!voice_session_is_live(*client, request.auth_epoch, *session)) {
    remove_voice_session(*client, key, session);
    return common::fail(auth::auth_epoch_is_current(auth_state, request.auth_epoch)
                            ? kVoiceEventsCancelled
                            : kVoiceEventsStale);
  }
  start_task(voice_session_actor(client, session, key, std::move(auth_changes)));
  return realtime::RequestEcho{request.request_id, request.auth_epoch};
}

common::Expected<void> voice_events_close_impl(VoiceEventsClient& client,
                                               const avatar::RequestKey& key) {
  if (key.auth_epoch == 0 || !realtime::is_canonical_uuid_text(key.request_id)) {
    return common::fail(kVoiceEventsRejected);
  }
  if (!auth::auth_epoch_is_current(client.auth_state(), key.auth_epoch)) {
    return common::fail(kVoiceEventsStale);
  }
  auto map = client.sessions().lock();
  if (map.poisoned()) {
    return common::fail(kVoiceEventsUnavailable);
  }
  auto it = map->find(VoiceSessionKey{key.auth_epoch, key.request_id});
  if (it != map->end()) {
    std::shared_ptr<VoiceSession> session = std::move(it->second);
    map->erase(it);
    close_voice_session(*session, kVoiceEventsCancelled);
  }
  return {};
}

bool voice_session_is_live(VoiceEventsClient& client, std::uint32_t auth_epoch,
                           const VoiceSession& session) {
  return auth::auth_epoch_is_current(client.auth_state(), auth_epoch) && !session.closed.borrow();
}

std::shared_ptr<VoiceSession> insert_voice_session(VoiceSessionMap& map, VoiceSessionKey key,
                                                   std::shared_ptr<VoiceSession> session) {
  std::shared_ptr<VoiceSession> previous;
  auto [it, inserted] = map.try_emplace(std::move(key), session);
  if (!inserted) {
    previous = std::exchange(it->second, std::move(session));
  }
  return previous;
}

void remove_voice_session(VoiceEventsClient& client, const VoiceSessionKey& key,
                          const std::shared_ptr<VoiceSession>& session) {
  auto map = client.sessions().lock();
  if (map.poisoned() || map->empty()) {
    return;
  }
  auto it = map->find(key);
  if (it != map->end() && it->second == session) {
    map->erase(it);
  }
}

void purge_stale_voice_sessions(VoiceEventsClient& client) {
  auto map = client.sessions().lock();
  if (map.poisoned()) {
    return;
  }
  // The sign-in lock is taken once per session while the registry lock is held: registry first,
  // sign-in state second, never the reverse.
  for (auto it = map->begin(); it != map->end();) {
    if (!auth::auth_epoch_is_current(client.auth_state(), it->first.auth_epoch)) {
      close_voice_session(*it->second, kVoiceEventsStale);
      it = map->erase(it);
    } else {
      ++it;
    }
  }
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
}

}  // namespace client::voice_events
