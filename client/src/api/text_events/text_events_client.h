// TextEventsClient: the text stream registry, its open, close, purge and lookup, and the stream
// task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "api/auth/auth_state.h"
#include "api/task_starter.h"
#include "api/text_events/text_events_codes.h"
#include "api/text_events/text_records.h"
#include "api/voice_events/bearer_copy.h"
#include "api/voice_events/command_reply.h"
#include "api/voice_events/request_echo.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "common/poison_mutex.h"
#include "kit/channel.h"
#include "kit/notifier.h"
#include "kit/time.h"
#include "kit/watch.h"
#include "network/websocket/websocket_connect.h"

namespace client::text_events {

// One frame waiting for the page, kept as received (its keys in the order they came), with the
// size charged for it.
struct QueuedTextFrame {
  nlohmann::ordered_json frame;
  std::uint64_t bytes = 0;
};

// The frame's top-level `type` when it is a text; empty otherwise.
std::string_view queued_frame_type(const nlohmann::ordered_json& frame);

inline constexpr std::string_view kTextDeltaType = "meeting_text_stream_delta";
inline constexpr std::string_view kTextEndedType = "meeting_text_stream_ended";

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

// An acknowledgement of the page for the stream task to send. The reply carries no code once it
// went out on the socket.
struct TextAckCommand {
  std::string stream_id;
  std::uint64_t sequence = 0;
  realtime::CommandReply reply;
};

inline constexpr std::size_t kTextAckCapacity = 1;

// One text stream, shared by the registry, the commands and its task.
struct TextSession {
  TextSession(kit::WatchSender<bool> closed_watch, kit::Sender<TextAckCommand> ack_sender)
      : closed(std::move(closed_watch)), commands(std::move(ack_sender)) {}

  kit::WatchSender<bool> closed;  // once true, never false again
  kit::Sender<TextAckCommand> commands;  // capacity 1, to the stream task
  common::PoisonMutex<TextSessionState> state;
  kit::Notifier changed;  // woken when frames are queued or the terminal code is set
  // Held by one pull at a time; changed by compare-and-swap only.
  std::atomic<bool> reader_active{false};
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

class TextEventsClient;

// What the open hands the stream task, owned by the task for its whole life.
struct TextStreamInputs {
  TextEventsOpenRequest request;
  realtime::BearerCopy bearer;  // the token of the open's bearer snapshot (of the request's epoch)
  TextSessionKey key;
  std::shared_ptr<TextEventsClient> client;
  std::shared_ptr<TextSession> session;
  kit::WatchReceiver<bool> closed;
  kit::WatchReceiver<std::uint32_t> auth_changes;
  kit::Receiver<TextAckCommand> commands;
  // Fired whenever the commands channel stirs (an item in or out, the end of its senders).
  kit::Notifier commands_wake;
};

// The stream's run: answers how it ended (no code: ended without one).
using TextStreamBody = std::function<kit::Task<std::optional<common::Code>>(
    kit::SteadyClock::time_point deadline, TextStreamInputs& inputs)>;

struct TextEventsOptions {
  // Limit for opening the stream socket.
  kit::SteadyClock::duration connect_timeout = std::chrono::seconds(5);
  // The stream task ends at most this long after it starts.
  kit::SteadyClock::duration stream_deadline = std::chrono::seconds(60);
  // The time a delta may wait for the page's acknowledgement.
  kit::SteadyClock::duration ack_timeout = std::chrono::seconds(5);
  // The longest wait of one pull.
  kit::SteadyClock::duration pull_wait = std::chrono::seconds(1);
  // The stream's run; left empty, run_text_stream.
  TextStreamBody run_stream;
  // How the stream socket is opened: the network beneath websocket_connect and the TLS context
  // (borrowed: it must outlive the client); left empty, the process-wide ones. The run picks
  // the executor itself.
  network::WebSocketOptions socket;
  // Runs in every open between the registration and the liveness re-check, where a test closes
  // or purges; nothing in the product.
  std::function<void(TextEventsClient&)> after_registration;
};

class TextEventsClient {
 public:
  // endpoint: the service's origin with the wss scheme.
  TextEventsClient(std::string endpoint, std::shared_ptr<auth::AuthState> auth_state,
                   TextEventsOptions options = {});

  const std::string& endpoint() const { return endpoint_; }
  kit::SteadyClock::duration connect_timeout() const { return options_.connect_timeout; }
  kit::SteadyClock::duration stream_deadline() const { return options_.stream_deadline; }
  kit::SteadyClock::duration ack_timeout() const { return options_.ack_timeout; }
  kit::SteadyClock::duration pull_wait() const { return options_.pull_wait; }
  const TextStreamBody& run_stream() const { return options_.run_stream; }
  const network::WebSocketOptions& socket_options() const { return options_.socket; }
  const std::function<void(TextEventsClient&)>& after_registration() const {
    return options_.after_registration;
  }

  auth::AuthState& auth_state() { return *auth_state_; }
  common::PoisonMutex<TextSessionMap>& sessions() { return sessions_; }

 private:
  std::string endpoint_;
  TextEventsOptions options_;
  std::shared_ptr<auth::AuthState> auth_state_;
  common::PoisonMutex<TextSessionMap> sessions_;
};

// Built once with the services, over the shared sign-in state, on the service's origin.
std::shared_ptr<TextEventsClient> text_events_endpoint(std::shared_ptr<auth::AuthState> auth,
                                                       TextEventsOptions options = {});

// Validates and registers a new stream and starts its task through start_task. Codes, in the order
// of the checks: "text_events_rejected" (validation), "text_events_not_authenticated" (no bearer),
// "text_events_stale" (bearer of another epoch, or epoch not current),
// "text_events_unavailable" (registry poisoned), "text_events_rejected" (full or key present),
// "text_events_cancelled" or "text_events_stale" (closed or purged before its task started).
// A refused open leaves nothing behind. Runs on the UI thread: it takes short locks only.
common::Expected<realtime::RequestEcho> text_events_open_impl(
    const std::shared_ptr<TextEventsClient>& client, const TextEventsOpenRequest& request,
    const api::StartTask& start_task);

// Closes and removes the stream of the key with "text_events_cancelled"; a key that names
// nothing is success. "text_events_rejected", "text_events_stale", "text_events_unavailable".
common::Expected<void> text_events_close_impl(TextEventsClient& client,
                                              const avatar::RequestKey& key);

// The registered stream of the key while it is live. Codes, in the order of the checks:
// "text_events_rejected", "text_events_stale", "text_events_unavailable", "text_events_closed"
// (not registered), then "text_events_cancelled" (found closed, epoch current) or
// "text_events_stale".
common::Expected<std::shared_ptr<TextSession>> find_text_session(TextEventsClient& client,
                                                                 const avatar::RequestKey& key);

// The epoch is current and the stream is not closed.
bool text_session_is_live(TextEventsClient& client, std::uint32_t auth_epoch,
                          const TextSession& session);

// What a stream that is no longer live ends with: "text_events_cancelled" while the epoch is
// current, "text_events_stale" once it is not.
common::Code text_stream_end_code(TextEventsClient& client, std::uint32_t auth_epoch);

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
