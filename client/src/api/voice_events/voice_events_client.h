// VoiceEventsClient: the voice session registry, its open, close, purge and lookup, and the
// session actor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/auth/auth_state.h"
#include "api/task_starter.h"
#include "api/voice_events/request_echo.h"
#include "api/voice_events/response_audio_state.h"
#include "api/voice_events/speech_turn_state.h"
#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_records.h"
#include "api/voice_events/voice_session_commands.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "common/poison_mutex.h"
#include "kit/channel.h"
#include "kit/notifier.h"
#include "kit/semaphore.h"
#include "kit/time.h"
#include "kit/try_gate.h"
#include "kit/watch.h"
#include "network/websocket/websocket_connect.h"

namespace client::voice_events {

// One frame of the service accepted for the page.
struct QueuedVoiceEvent {
  // The frame as parsed. Its objects keep their keys in ascending byte order at every level,
  // which is the order the page receives them in.
  nlohmann::json frame;
  std::uint64_t frame_len = 0;  // bytes of the frame's text as received
  kit::SteadyClock::time_point received_at;
  // For an audio chunk that had an earlier chunk since the last "response.created": the whole
  // milliseconds since that chunk.
  bool arrival_gap_known = false;
  std::uint64_t arrival_gap_ms = 0;
  // Applied to the response state (direct sessions), and that state's generation right after.
  bool response_applied = false;
  std::uint64_t response_generation = 0;
};

struct VoiceSessionState {
  std::deque<QueuedVoiceEvent> events;
  std::optional<kit::SteadyClock::time_point> last_audio_at;
  std::uint64_t queued_bytes = 0;  // the sum of frame_len over events
  // Ends the session for its readers once the queue is drained; the last one stored wins.
  std::optional<common::Code> terminal_code;
};

// The commands' ends of a session's channels.
struct VoiceSessionSenders {
  kit::Sender<DeliveryAck> delivery_acks;
  kit::Sender<TextTurnCommand> text_turns;
  kit::Sender<VoiceCommand> commands;
};

// The task's ends of the same channels, and the notifier that all three fire when an item comes
// in or is taken, so that the task can poll them in its own order.
struct VoiceSessionInbox {
  kit::Receiver<DeliveryAck> delivery_acks;
  kit::Receiver<TextTurnCommand> text_turns;
  kit::Receiver<VoiceCommand> commands;
  kit::Notifier wake;
};

inline constexpr std::size_t kDeliveryAckCapacity = 1;
inline constexpr std::size_t kTextTurnCapacity = 1;
inline constexpr std::size_t kVoiceCommandCapacity = 24;
inline constexpr std::size_t kMicPermits = 24;

// The three channels of a new session, on the runtime's executor.
std::pair<VoiceSessionSenders, VoiceSessionInbox> make_voice_session_channels(
    const kit::Executor& executor);

// One voice session, shared by the registry, the commands, its actor and its task.
struct VoiceSession {
  VoiceSession(VoiceEventsOpenRequest request, kit::WatchSender<bool> closed_watch,
               VoiceSessionSenders senders)
      : open_request(std::move(request)),
        closed(std::move(closed_watch)),
        delivery_acks(std::move(senders.delivery_acks)),
        text_turns(std::move(senders.text_turns)),
        commands(std::move(senders.commands)),
        direct(open_request.session_id.has_value()) {}

  VoiceEventsOpenRequest open_request;
  // The answer being delivered, shared with device-media grants over this session.
  SharedResponseAudioState response_state =
      std::make_shared<common::PoisonMutex<ResponseAudioState>>();
  // Once true, never false again; the actor and the task watch it.
  kit::WatchSender<bool> closed;
  kit::Sender<DeliveryAck> delivery_acks;  // capacity 1
  kit::Sender<TextTurnCommand> text_turns;  // capacity 1
  kit::Sender<VoiceCommand> commands;  // capacity 24
  // Taken only by the task, exclusively, while it applies the start of a direct session's answer.
  kit::Gate delivery_gate;
  // One per outstanding microphone frame; taken without waiting.
  kit::Semaphore mic_permits{kMicPermits};
  common::PoisonMutex<VoiceSessionState> state;
  // Woken whenever events are queued, the session becomes ready, a terminal code is stored or the
  // actor finishes.
  kit::Notifier changed;
  // Woken whenever a pull takes a record from the event queue or the queue is emptied: the task,
  // holding a frame that found the queue full, looks again for room.
  kit::Notifier room;
  // Microphone frames written so far: stored with release by the task, read with acquire.
  std::atomic<std::uint64_t> uplinked_frames{0};
  // Serialises the hand-over of microphone frames and ends, first come first served.
  kit::Gate mic_send_lock;
  // Held by one microphone end or interrupt at a time; a second one is refused, not queued.
  kit::TryGate control_gate;
  bool direct = false;  // opened for a direct session (with a session id)
  // Held by one pull at a time; changed by compare-and-swap only.
  std::atomic<bool> pull_in_progress{false};
  // Set by the task once it has sent a text turn or a microphone frame.
  std::atomic<bool> input_sent{false};
  // How far the connection got: 0 none, 1 name lookup, 2 socket, 3 handshake, 4 streaming
  // (ready). Relaxed: it only picks a code.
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

class VoiceEventsClient;

// What the actor hands the session task. The references stay valid for the whole run (the actor
// holds what they name and waits for the task); the receivers are the task's own, so the
// channels close the moment it ends.
struct VoiceSessionTaskInputs {
  kit::SteadyClock::time_point deadline;
  VoiceEventsClient& client;
  const VoiceEventsOpenRequest& request;
  const std::string& bearer;
  const std::shared_ptr<VoiceSession>& session;
  kit::WatchReceiver<bool> closed;
  kit::WatchReceiver<std::uint32_t> auth_changes;
  VoiceSessionInbox inbox;
};

// The session task: runs the session and answers how it ended (no code: ended without one).
using VoiceSessionBody =
    std::function<kit::Task<std::optional<common::Code>>(VoiceSessionTaskInputs inputs)>;

struct VoiceEventsOptions {
  // Limit for opening each session socket.
  kit::SteadyClock::duration connect_timeout = std::chrono::seconds(15);
  // A session's task and actor end at most this long after the actor starts.
  kit::SteadyClock::duration session_lifetime = std::chrono::seconds(3900);
  // The longest wait of one pull.
  kit::SteadyClock::duration pull_wait = std::chrono::seconds(1);
  // Period of the keepalive event once the session is ready.
  kit::SteadyClock::duration keepalive_interval = std::chrono::seconds(20);
  // The bounds of a session's writes: events, frames, commits and cancels; and the short one of
  // delivery acknowledgements and the receipts socket's keepalive ping.
  kit::SteadyClock::duration write_timeout = std::chrono::seconds(3);
  kit::SteadyClock::duration short_write_timeout = std::chrono::seconds(1);
  // While a frame waits for room in the full event queue (and the session's socket is not read
  // meanwhile), the longest the page may go without taking anything from the queue before the
  // session ends with "voice_events_backpressure".
  kit::SteadyClock::duration queue_stall_limit = std::chrono::seconds(20);
  // The speech timers of a session of the realtime model.
  SpeechTimings speech_timings;
  // The network beneath the sessions' sockets and their TLS context; each absent: the
  // process-wide one. The executor is always the session task's own.
  network::WebSocketOptions socket;
  // The session task; left empty, run_voice_session.
  VoiceSessionBody run_session;
  // Runs in every open between the registration and the liveness re-check, where a test closes
  // or purges; nothing in the product.
  std::function<void(VoiceEventsClient&)> after_registration;
};

class VoiceEventsClient {
 public:
  // endpoint: the service's origin with the wss scheme.
  VoiceEventsClient(std::string endpoint, std::shared_ptr<auth::AuthState> auth_state,
                    VoiceEventsOptions options = {});

  const std::string& endpoint() const { return endpoint_; }
  kit::SteadyClock::duration connect_timeout() const { return options_.connect_timeout; }
  kit::SteadyClock::duration session_lifetime() const { return options_.session_lifetime; }
  kit::SteadyClock::duration pull_wait() const { return options_.pull_wait; }
  kit::SteadyClock::duration keepalive_interval() const { return options_.keepalive_interval; }
  kit::SteadyClock::duration write_timeout() const { return options_.write_timeout; }
  kit::SteadyClock::duration short_write_timeout() const { return options_.short_write_timeout; }
  kit::SteadyClock::duration queue_stall_limit() const { return options_.queue_stall_limit; }
  const network::WebSocketOptions& socket_options() const { return options_.socket; }
  const SpeechTimings& speech_timings() const { return options_.speech_timings; }
  const VoiceSessionBody& run_session() const { return options_.run_session; }
  const std::function<void(VoiceEventsClient&)>& after_registration() const {
    return options_.after_registration;
  }

  auth::AuthState& auth_state() { return *auth_state_; }
  const std::shared_ptr<auth::AuthState>& shared_auth_state() const { return auth_state_; }
  common::PoisonMutex<VoiceSessionMap>& sessions() { return sessions_; }

 private:
  std::string endpoint_;
  VoiceEventsOptions options_;
  std::shared_ptr<auth::AuthState> auth_state_;
  common::PoisonMutex<VoiceSessionMap> sessions_;
};

// Validates and registers a new session under (authEpoch, requestId) and starts its actor
// through start_task. Codes, in the order of the checks: the validation's
// ("voice_events_rejected"), "voice_events_stale" (epoch not current),
// "voice_events_not_authenticated" (no bearer), "voice_events_stale" (bearer of another epoch),
// "voice_events_unavailable" (registry poisoned), "voice_events_rejected" (registry full or key
// present), "voice_events_cancelled" or "voice_events_stale" (closed or purged before its actor
// started). A refused open leaves nothing behind: no entry, subscription, channel or task.
// Runs on the UI thread: it takes short locks only.
common::Expected<realtime::RequestEcho> voice_events_open_impl(
    const std::shared_ptr<VoiceEventsClient>& client, const VoiceEventsOpenRequest& request,
    const api::StartTask& start_task);

// Closes and removes the session of the key with "voice_events_cancelled"; a key that names
// nothing is success. "voice_events_rejected" (epoch 0 or request id not canonical),
// "voice_events_stale" (epoch not current), "voice_events_unavailable" (registry poisoned).
common::Expected<void> voice_events_close_impl(VoiceEventsClient& client,
                                               const avatar::RequestKey& key);

// The registered session of the key while it is live. Codes, in the order of the checks:
// "voice_events_rejected" (epoch 0 or request id not canonical), "voice_events_stale" (epoch
// not current), "voice_events_unavailable" (registry poisoned), "voice_events_closed" (not
// registered), then, for a session found closed or whose epoch moved on meanwhile,
// "voice_events_cancelled" while the epoch is current, else "voice_events_stale".
common::Expected<std::shared_ptr<VoiceSession>> find_voice_session(VoiceEventsClient& client,
                                                                   const avatar::RequestKey& key);

// The session's terminal code, for a command that found the session's task gone: the code stored
// now, or stored within 1 s; "voice_events_actor_failed" when none comes (or the state lock is
// poisoned).
kit::Task<common::Code> wait_for_terminal_code(std::shared_ptr<VoiceSession> session);

// The session's epoch is current and it is not closed.
bool voice_session_is_live(VoiceEventsClient& client, std::uint32_t auth_epoch,
                           const VoiceSession& session);

// What a session that is no longer live ends with: "voice_events_cancelled" while the epoch is
// current, "voice_events_stale" once it is not.
common::Code voice_session_end_code(VoiceEventsClient& client, std::uint32_t auth_epoch);

// The sign-in and closed check of the commands: nothing while the session is live, else the code
// of its end.
std::optional<common::Code> voice_session_ended(VoiceEventsClient& client,
                                                std::uint32_t auth_epoch,
                                                const VoiceSession& session);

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
