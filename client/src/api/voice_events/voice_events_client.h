// VoiceEventsClient: the voice session registry, its open, close and purge, and the session actor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "api/auth/auth_state.h"
#include "api/task_starter.h"
#include "api/voice_events/request_echo.h"
#include "api/voice_events/response_audio_state.h"
#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_records.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "common/poison_mutex.h"
#include "kit/notifier.h"
#include "kit/watch.h"

namespace client::voice_events {

// One event waiting for the page as it was received, with the size charged for it.
struct QueuedVoiceEvent {
  nlohmann::ordered_json frame;
  std::uint64_t bytes = 0;
};

struct VoiceSessionState {
  std::deque<QueuedVoiceEvent> events;
  std::uint64_t queued_bytes = 0;
  // Ends the session for its readers once the queue is drained; the last one stored wins.
  std::optional<common::Code> terminal_code;
};

// One voice session, shared by the registry, the commands and its actor.
struct VoiceSession {
  VoiceSession(VoiceEventsOpenRequest request, kit::WatchSender<bool> closed_watch)
      : open_request(std::move(request)),
        closed(std::move(closed_watch)),
        direct(!open_request.meeting_number.has_value()) {}

  VoiceEventsOpenRequest open_request;
  // The answer being delivered, shared with device-media grants over this session.
  SharedResponseAudioState response_state =
      std::make_shared<common::PoisonMutex<ResponseAudioState>>();
  // Once true, never false again; the actor watches it.
  kit::WatchSender<bool> closed;
  common::PoisonMutex<VoiceSessionState> state;
  // Woken whenever events are queued, a terminal code is stored or the actor finishes.
  kit::Notifier changed;
  bool direct = false;  // opened for a direct session (no meeting number)
  // How far the connection got: 0 none, 1 name lookup, 2 socket, 3 handshake, 4 streaming (ready).
  std::atomic<std::uint8_t> connect_phase{0};
};

inline constexpr std::uint8_t kConnectPhaseReady = 4;

// The registry key: (authEpoch, requestId).
struct VoiceSessionKey {
  std::uint32_t auth_epoch = 0;
  std::string request_id;
  friend bool operator==(const VoiceSessionKey&, const VoiceSessionKey&) = default;
};

// Keyed with a per-process random seed.
struct VoiceSessionKeyHash {
  std::size_t operator()(const VoiceSessionKey& key) const;
};

using VoiceSessionMap =
    std::unordered_map<VoiceSessionKey, std::shared_ptr<VoiceSession>, VoiceSessionKeyHash>;

// At most this many sessions are registered, live or ended, of any epoch.
inline constexpr std::size_t kMaxVoiceSessions = 6;

class VoiceEventsClient {
 public:
  VoiceEventsClient(std::string endpoint, std::shared_ptr<auth::AuthState> auth_state)
      : endpoint_(std::move(endpoint)), auth_state_(std::move(auth_state)) {}

  const std::string& endpoint() const { return endpoint_; }
  static constexpr std::chrono::seconds kConnectTimeout{15};
  static constexpr std::chrono::seconds kSessionLifetime{3900};
  static constexpr std::chrono::seconds kPullWait{1};
  static constexpr std::chrono::seconds kKeepaliveInterval{20};

  auth::AuthState& auth_state() { return *auth_state_; }
  const std::shared_ptr<auth::AuthState>& shared_auth_state() const { return auth_state_; }
  common::PoisonMutex<VoiceSessionMap>& sessions() { return sessions_; }

 private:
  std::string endpoint_;
  std::shared_ptr<auth::AuthState> auth_state_;
  common::PoisonMutex<VoiceSessionMap> sessions_;
};

// Validates and registers a new session under (authEpoch, requestId) and starts its actor
// through start_task. Codes, in the order of the checks: the validation's
// ("voice_events_rejected"), "voice_events_stale" (epoch not current),
// "voice_events_not_authenticated" (no bearer), "voice_events_stale" (bearer of another epoch),
// "voice_events_unavailable" (registry poisoned), "voice_events_rejected" (registry full or key
// present), "voice_events_cancelled" or "voice_events_stale" (closed or purged before its actor
// started).
common::Expected<realtime::RequestEcho> voice_events_open_impl(
    const std::shared_ptr<VoiceEventsClient>& client, const VoiceEventsOpenRequest& request,
    const api::StartTask& start_task);

// Closes and removes the session of the key with "voice_events_cancelled"; a key that names
// nothing is success. "voice_events_rejected" (epoch 0 or request id not canonical),
// "voice_events_stale" (epoch not current), "voice_events_unavailable" (registry poisoned).
common::Expected<void> voice_events_close_impl(VoiceEventsClient& client,
                                               const avatar::RequestKey& key);

// The session's epoch is current and it is not closed.
bool voice_session_is_live(VoiceEventsClient& client, std::uint32_t auth_epoch,
                           const VoiceSession& session);

// The session previously registered under the key, if any.
std::shared_ptr<VoiceSession> insert_voice_session(VoiceSessionMap& map, VoiceSessionKey key,
                                                   std::shared_ptr<VoiceSession> session);

// Removes the key's entry only when it holds this very session.
void remove_voice_session(VoiceEventsClient& client, const VoiceSessionKey& key,
                          const std::shared_ptr<VoiceSession>& session);

// Closes with "voice_events_stale" and removes every session whose epoch is no longer current.
// Does nothing when the registry lock is poisoned.
void purge_stale_voice_sessions(VoiceEventsClient& client);

// Publishes closed = true, then stores the terminal code and empties the queue.
void close_voice_session(VoiceSession& session, common::Code code);

// Stores the terminal code (and empties the queue when asked); wakes every waiter in any case.
void set_voice_session_terminal(VoiceSession& session, common::Code code, bool clear_queue);

}  // namespace client::voice_events
