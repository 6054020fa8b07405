// TextEventsClient: the text stream registry, its open, close and purge, and the stream task.
#pragma once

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
#include "api/text_events/text_events_codes.h"
#include "api/text_events/text_records.h"
#include "api/voice_events/request_echo.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "common/poison_mutex.h"
#include "kit/notifier.h"
#include "kit/watch.h"

namespace client::text_events {

// One frame waiting for the page as it was received, with the size charged for it.
struct QueuedTextFrame {
  nlohmann::ordered_json frame;
  std::uint64_t bytes = 0;
};

// A received delta that the page has not acknowledged yet.
struct UnackedDelta {
  std::uint64_t sequence = 0;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point received_at;
};

struct StreamPosition {
  std::string stream_id;
  std::uint64_t sequence = 0;
};

struct TextSessionState {
  std::deque<QueuedTextFrame> frames;
  std::deque<UnackedDelta> unacked_deltas;
  std::optional<StreamPosition> awaiting_ack;
  std::optional<StreamPosition> last_acked;
  std::uint64_t queued_bytes = 0;
  std::optional<common::Code> terminal_code;
  bool ack_in_flight = false;
};

// One text stream, shared by the registry, the commands and its task.
struct TextSession {
  explicit TextSession(kit::WatchSender<bool> closed_watch) : closed(std::move(closed_watch)) {}

  kit::WatchSender<bool> closed;  // once true, never false again
  common::PoisonMutex<TextSessionState> state;
  kit::Notifier changed;  // woken when frames are queued or the terminal code is set
};

struct TextSessionKey {
  std::uint32_t auth_epoch = 0;
  std::string request_id;
  friend bool operator==(const TextSessionKey&, const TextSessionKey&) = default;
};

struct TextSessionKeyHash {
  std::size_t operator()(const TextSessionKey& key) const;
};

using TextSessionMap =
    std::unordered_map<TextSessionKey, std::shared_ptr<TextSession>, TextSessionKeyHash>;

inline constexpr std::size_t kMaxTextSessions = 6;

class TextEventsClient {
 public:
  TextEventsClient(std::string endpoint, std::shared_ptr<auth::AuthState> auth_state)
      : endpoint_(std::move(endpoint)), auth_state_(std::move(auth_state)) {}

  const std::string& endpoint() const { return endpoint_; }
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kStreamDeadline{60};
  static constexpr std::chrono::seconds kAckTimeout{5};
  static constexpr std::chrono::seconds kPullWait{1};

  auth::AuthState& auth_state() { return *auth_state_; }
  common::PoisonMutex<TextSessionMap>& sessions() { return sessions_; }

 private:
  std::string endpoint_;
  std::shared_ptr<auth::AuthState> auth_state_;
  common::PoisonMutex<TextSessionMap> sessions_;
};

// Built once with the services, over the shared sign-in state.
std::shared_ptr<TextEventsClient> text_events_endpoint(std::shared_ptr<auth::AuthState> auth);

// Validates and registers a new stream and starts its task through start_task. Codes, in the order
// of the checks: "text_events_rejected" (validation), "text_events_not_authenticated" (no bearer),
// "text_events_stale" (bearer of another epoch, or epoch not current),
// "text_events_unavailable" (registry poisoned), "text_events_rejected" (full or key present),
// "text_events_cancelled" or "text_events_stale" (closed or purged before its task started).
common::Expected<realtime::RequestEcho> text_events_open_impl(
    const std::shared_ptr<TextEventsClient>& client, const TextEventsOpenRequest& request,
    const api::StartTask& start_task);

// Closes and removes the stream of the key with "text_events_cancelled"; a key that names
// nothing is success. "text_events_rejected", "text_events_stale", "text_events_unavailable".
common::Expected<void> text_events_close_impl(TextEventsClient& client,
                                              const avatar::RequestKey& key);

bool text_session_is_live(TextEventsClient& client, std::uint32_t auth_epoch,
                          const TextSession& session);

// Removes the key's entry only when it holds this very session; never closes it.
void remove_text_session(TextEventsClient& client, const TextSessionKey& key,
                         const std::shared_ptr<TextSession>& session);

// Closes with "text_events_stale" and removes every stream whose epoch is no longer current.
// Does nothing when the registry lock is poisoned.
void purge_stale_text_sessions(TextEventsClient& client);

// Publishes closed = true, then stores the terminal code with every queue dropped.
void close_text_session(TextSession& session, common::Code code);

// Stores the terminal code; drop_all empties the frames, and so does "text_events_closed" for
// the delta frames while deltas wait for their acknowledgement. Wakes every waiter in any case.
void set_text_session_terminal(TextSession& session, common::Code code, bool drop_all);

}  // namespace client::text_events
