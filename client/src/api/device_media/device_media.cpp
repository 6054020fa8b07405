// The direct-session registry: booking and forgetting the service's answers, and the check the
// device link runs against it.
#include "api/device_media/device_media.h"

#include <array>
#include <chrono>
#include <functional>
#include <utility>

namespace client::api {

namespace {

// An opening answer's path ends here; "/" and the answer's sessionId are appended before it is
// parsed as a session path.
constexpr std::string_view kStartSuffix = "/direct-sessions";
// Dropped by forget_direct_session, so the close route and the session path name the same record.
constexpr std::string_view kCloseSuffix = "/close";
constexpr std::uint64_t kMaxRemainingMs = 3900000;
constexpr std::size_t kMaxModelIdBytes = 128;

using Clock = common::MonotonicClock;

// Takes the record out of the map and tells its holders that it left.
void remove_record(DirectSessionMap& map, DirectSessionMap::iterator it) {
  // Cleared before erase because holders of the shared_ptr keep the record alive after it leaves
  // the map. The release store pairs with the acquire loads in purge, record_direct_session and
  // device_media_session.
  it->second->active.store(false, std::memory_order_release);
  map.erase(it);
}

void remove_key(DirectSessionMap& map, const DirectSessionKey& key) {
  if (auto it = map.find(key); it != map.end()) {
    remove_record(map, it);
  }
}

// Everything that no longer counts for this epoch at this instant.
void purge(DirectSessionMap& map, std::uint32_t auth_epoch, Clock::time_point now) {
  // The iterator is advanced before erasing, since erase invalidates only the erased element of an
  // unordered_map.
  for (auto it = map.begin(); it != map.end();) {
    const DirectSession& record = *it->second;
    // A record of another epoch is dropped even when it has not expired; an expiry equal to now
    // counts as expired.
    if (record.auth_epoch != auth_epoch || !record.active.load(std::memory_order_acquire) ||
        record.expiry <= now) {
      auto stale = it++;
      remove_record(map, stale);
    } else {
      ++it;
    }
  }
}

// What a valid answer for the session gives the record.
struct AnswerTerms {
  std::string model_id;
  std::uint64_t remaining_ms = 0;
  bool microphone = false;
};

// The answer must describe this very session as active, with voice output, a known input mode,
// its own events URL, a remaining time of 1 ms to 65 minutes (an integer as written) and a model.
std::optional<AnswerTerms> read_answer(const common::JsonValue& answer,
                                       const DirectSessionPath& session,
                                       std::string_view session_path) {
  if (!answer.has_text("sessionId", session.session_id) || !answer.has_text("state", "active") ||
      !answer.has_text("outputMode", "voice")) {
    return std::nullopt;
  }
  const std::string* input = answer.find_string("inputMode");
  if (input == nullptr || (*input != "audio" && *input != "text")) {
    return std::nullopt;
  }
  const common::JsonValue* connection = answer.find("connection");
  const std::string* events = connection != nullptr ? connection->find_string("eventsUrl")
                                                    : nullptr;
  // Must match exactly: for "/api/agents/a/direct-sessions/s" only
  // "/api/agents/a/direct-sessions/s/events" passes.
  if (events == nullptr || *events != std::string(session_path) + "/events") {
    return std::nullopt;
  }
  const common::JsonValue* remaining = answer.find("remainingMs");
  const common::JsonValue::Integer* ms = remaining != nullptr ? remaining->as_integer() : nullptr;
  if (ms == nullptr || ms->negative || ms->beyond_64_bits || ms->magnitude < 1 ||
      ms->magnitude > kMaxRemainingMs) {
    return std::nullopt;
  }
  const std::string* model = answer.find_string("modelId");
  if (model == nullptr || model->empty() || model->size() > kMaxModelIdBytes) {
    return std::nullopt;
  }
  // The microphone is allowed only when the input mode is "audio"; "text" records a session
  // without it.
  return AnswerTerms{*model, ms->magnitude, *input == "audio"};
}

}  // namespace

std::size_t DirectSessionKeyHash::operator()(const DirectSessionKey& key) const {
  const std::size_t agent = std::hash<std::string>{}(key.agent_id);
  const std::size_t session = std::hash<std::string>{}(key.session_id);
  return (agent * 31u) ^ session ^
         (static_cast<std::size_t>(key.auth_epoch) * 0x9e3779b97f4a7c15ull);
}

// Example: "/api/agents/a/direct-sessions/s" splits into "", "api", "agents", "a",
// "direct-sessions" and "s". The first segment is empty because the path starts with "/".
std::optional<DirectSessionPath> parse_direct_session_path(std::string_view path) {
  std::array<std::string_view, 6> segments;
  std::size_t count = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view segment =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // A seventh segment, such as the empty one after a trailing slash, refuses the path before it
    // is stored.
    if (count == segments.size()) {
      return std::nullopt;
    }
    segments[count++] = segment;
    if (slash == std::string_view::npos) {
      break;
    }
    at = slash + 1;
  }
  if (count != segments.size() || segments[1] != "api" || segments[2] != "agents" ||
      segments[4] != "direct-sessions") {
    return std::nullopt;
  }
  return DirectSessionPath{std::string(segments[3]), std::string(segments[5])};
}

void record_direct_session(DeviceMedia& media, std::uint32_t auth_epoch, std::string_view path,
                           const common::JsonValue& answer, Clock::time_point started) {
  // If the opening answer has no sessionId, the path keeps ending in "/direct-sessions". That is
  // five segments, so it fails to parse and nothing is recorded.
  std::string session_path(path);
  if (path.ends_with(kStartSuffix)) {
    if (const std::string* id = answer.find_string("sessionId")) {
      session_path += '/';
      session_path += *id;
    }
  }
  const std::optional<DirectSessionPath> session = parse_direct_session_path(session_path);
  if (!session) {
    return;
  }
  auto map = media.sessions().lock();
  if (map.poisoned()) {
    return;
  }
  const Clock::time_point now = media.clock().now();
  // Purging first means the capacity check below counts only live records of this epoch.
  purge(*map, auth_epoch, now);

  const DirectSessionKey key{auth_epoch, session->agent_id, session->session_id};
  const std::optional<AnswerTerms> terms = read_answer(answer, *session, session_path);
  if (!terms) {
    // A refused answer also removes any record already held for the key.
    remove_key(*map, key);
    return;
  }
  // Measured from the request's start, not its arrival. Example: started at t with remainingMs
  // 60000 and answered at t+2 s, the record expires at t+60 s, 58 s after now.
  const Clock::time_point expiry = started + std::chrono::milliseconds(terms->remaining_ms);
  if (auto it = map->find(key); it != map->end()) {
    const DirectSession& held = *it->second;
    // The first valid answer fixes the expiry: a repeat never extends it.
    if (held.model_id == terms->model_id && held.microphone_allowed == terms->microphone &&
        held.active.load(std::memory_order_acquire) && held.expiry > now) {
      return;
    }
    // A record that differs, or is no longer live, is replaced. It is removed even if the registry
    // then turns out full and the new one is not kept.
    remove_record(*map, it);
  }
  // An expiry already passed, because the request took longer than remainingMs, is not recorded.
  // Six live records leave the new one out.
  if (map->size() < kMaxDirectSessions && expiry > now) {
    map->emplace(key, std::make_shared<DirectSession>(session->agent_id, session->session_id,
                                                      terms->model_id, expiry, auth_epoch,
                                                      terms->microphone));
  }
}

void forget_direct_session(DeviceMedia& media, std::uint32_t auth_epoch, std::string_view path) {
  if (path.ends_with(kCloseSuffix)) {
    path.remove_suffix(kCloseSuffix.size());
  }
  const std::optional<DirectSessionPath> session = parse_direct_session_path(path);
  if (!session) {
    return;
  }
  auto map = media.sessions().lock();
  if (map.poisoned()) {
    return;
  }
  // The key includes the epoch, so a record booked under another epoch stays until a purge removes
  // it.
  remove_key(*map, DirectSessionKey{auth_epoch, session->agent_id, session->session_id});
}

common::Expected<std::shared_ptr<DirectSession>> device_media_session(
    DeviceMedia& media, std::uint32_t auth_epoch, std::string_view agent_id,
    std::string_view session_id, std::string_view model_id) {
  std::shared_ptr<DirectSession> record;
  {
    auto map = media.sessions().lock();
    if (map.poisoned()) {
      // Only a poisoned lock gives this code; every other refusal below is a permission refusal.
      return common::fail(kTessaryMediaUnavailable);
    }
    auto it = map->find(DirectSessionKey{auth_epoch, std::string(agent_id),
                                         std::string(session_id)});
    if (it == map->end()) {
      return common::fail(kTessaryMediaPermissionDenied);
    }
    // The shared_ptr is copied under the lock and checked after release; a concurrent removal
    // shows up through `active`.
    record = it->second;
  }
  // Checked on the record itself: an expired one is refused before any purge removed it.
  if (!record->active.load(std::memory_order_acquire) || record->expiry <= media.clock().now() ||
      record->model_id != model_id || record->auth_epoch != auth_epoch ||
      record->agent_id != agent_id || record->session_id != session_id) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  return record;
}

}  // namespace client::api
