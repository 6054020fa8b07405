// DeviceMedia: the direct sessions opened through the service API, as the service's answers
// described them, kept so that the companion device link can check a conversation before it
// gives the device audio or a microphone. The registry never talks to the network.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/poison_mutex.h"

namespace client::api {

// The device link's two answers to a media check.
inline constexpr common::Code kTessaryMediaUnavailable{"tessary_media_unavailable"};
inline constexpr common::Code kTessaryMediaPermissionDenied{"tessary_media_permission_denied"};

// One recorded session. Immutable once recorded, but for `active`, which is cleared when the
// record leaves the registry (replaced, forgotten, purged): holders outside learn it that way.
struct DirectSession {
  DirectSession(std::string agent, std::string session, std::string model,
                common::MonotonicClock::time_point expires, std::uint32_t epoch, bool microphone)
      : agent_id(std::move(agent)),
        session_id(std::move(session)),
        model_id(std::move(model)),
        expiry(expires),
        auth_epoch(epoch),
        microphone_allowed(microphone) {}

  const std::string agent_id;
  const std::string session_id;
  const std::string model_id;  // 1 to 128 bytes
  // The start of the request whose answer recorded it, plus the answer's remainingMs.
  const common::MonotonicClock::time_point expiry;
  const std::uint32_t auth_epoch;
  // The session was opened with audio input.
  const bool microphone_allowed;
  std::atomic<bool> active{true};
};

struct DirectSessionKey {
  std::uint32_t auth_epoch = 0;
  std::string agent_id;
  std::string session_id;
  friend bool operator==(const DirectSessionKey&, const DirectSessionKey&) = default;
};

struct DirectSessionKeyHash {
  std::size_t operator()(const DirectSessionKey& key) const;
};

using DirectSessionMap =
    std::unordered_map<DirectSessionKey, std::shared_ptr<DirectSession>, DirectSessionKeyHash>;

// The registry never holds more records than this; a new one finding it full is not kept.
inline constexpr std::size_t kMaxDirectSessions = 6;

class DeviceMedia {
 public:
  // Expiries are instants of `clock`, which must outlive the registry.
  explicit DeviceMedia(common::MonotonicClock& clock = common::steady_clock()) : clock_(&clock) {}
  DeviceMedia(const DeviceMedia&) = delete;
  DeviceMedia& operator=(const DeviceMedia&) = delete;

  common::MonotonicClock& clock() const { return *clock_; }
  // Never held while another lock of the sign-in state or the service API is taken.
  common::PoisonMutex<DirectSessionMap>& sessions() { return sessions_; }

 private:
  common::MonotonicClock* clock_;
  common::PoisonMutex<DirectSessionMap> sessions_;
};

// The {agent} and {session} of "/api/agents/{agent}/direct-sessions/{session}": exactly six
// segments split at "/", the second, third and fifth being "api", "agents" and "direct-sessions".
// The identifiers' shapes are the allow-list's business and are not looked at again.
struct DirectSessionPath {
  std::string agent_id;
  std::string session_id;
};
std::optional<DirectSessionPath> parse_direct_session_path(std::string_view path);

// Books a successful answer of the request (auth_epoch, path) that started at `started`: an
// opening answer (path ending "/direct-sessions", the session id taken from its "sessionId") or
// an answer for the session path itself. A valid answer records the session unless an equal live
// record is there (whose expiry then stays), or the registry stays full; a refused one removes the
// key's record. Stale records (another epoch, inactive, expired) are purged first. Nothing is
// reported: an unparsable path or a poisoned lock only means "not recorded".
void record_direct_session(DeviceMedia& media, std::uint32_t auth_epoch, std::string_view path,
                           const common::JsonValue& answer,
                           common::MonotonicClock::time_point started);

// Removes the record of the session path (a trailing "/close" is dropped first), if any.
void forget_direct_session(DeviceMedia& media, std::uint32_t auth_epoch, std::string_view path);

// The live record of exactly these identifiers: "tessary_media_unavailable" when the lock is
// poisoned, "tessary_media_permission_denied" for every other refusal (none, inactive, expired,
// another model).
common::Expected<std::shared_ptr<DirectSession>> device_media_session(
    DeviceMedia& media, std::uint32_t auth_epoch, std::string_view agent_id,
    std::string_view session_id, std::string_view model_id);

}  // namespace client::api
