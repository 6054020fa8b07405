// The search for the voice session a device may play, and the grant built over it.
#include "api/device_media/device_media_grant.h"

#include <algorithm>

#include "api/device_media/device_media.h"
#include "api/voice_events/voice_events_codes.h"

namespace client::api {

namespace {

using voice_events::VoiceSession;

enum class Fit : std::uint8_t { fits, passed_over, poisoned };

// Whether the session can carry the device's media. Its locks are taken one after the other,
// briefly, to read.
Fit session_fits(voice_events::VoiceEventsClient& client, std::uint32_t auth_epoch,
                 VoiceSession& session, const std::optional<std::string>& response_id,
                 bool microphone) {
  if (!session.direct || !auth::auth_epoch_is_current(client.auth_state(), auth_epoch) ||
      session.closed.borrow() ||
      session.connect_phase.load(std::memory_order_acquire) != voice_events::kConnectPhaseReady) {
    return Fit::passed_over;
  }
  {
    auto state = session.state.lock();
    if (state.poisoned()) {
      return Fit::poisoned;
    }
    const std::optional<common::Code>& ended = state->terminal_code;
    // Audio of a session closed by the page may still be played out; a microphone needs it live.
    if (ended && (microphone || *ended != voice_events::kVoiceEventsClosed)) {
      return Fit::passed_over;
    }
  }
  if (response_id) {
    auto response = session.response_state->lock();
    if (response.poisoned() || response->active_response_id != *response_id || response->failed) {
      return Fit::passed_over;
    }
  }
  return Fit::fits;
}

}  // namespace

bool DeviceMediaHolder::holds() const {
  return probe_.check() &&
         std::all_of(checks_.begin(), checks_.end(), [](const auto& check) { return check(); });
}

common::Expected<DeviceMediaGrant> authorize_device_media(
    const std::shared_ptr<voice_events::VoiceEventsClient>& client,
    const std::optional<std::string>& response_id, bool microphone) {
  auto sessions = client->sessions().lock();
  if (sessions.poisoned()) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  const voice_events::VoiceSessionMap::value_type* chosen = nullptr;
  for (const auto& entry : *sessions) {
    switch (session_fits(*client, entry.first.auth_epoch, *entry.second, response_id, microphone)) {
      case Fit::poisoned:
        return common::fail(kTessaryMediaPermissionDenied);
      case Fit::passed_over:
        continue;
      case Fit::fits:
        // Two candidates: refuse rather than pick one.
        if (chosen != nullptr) {
          return common::fail(kTessaryMediaPermissionDenied);
        }
        chosen = &entry;
        break;
    }
  }
  if (chosen == nullptr) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  const std::shared_ptr<VoiceSession>& session = chosen->second;
  const voice_events::VoiceEventsOpenRequest& opened = session->open_request;
  if (!opened.session_id || !opened.model_id) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  const std::uint32_t auth_epoch = chosen->first.auth_epoch;
  return DeviceMediaGrant{
      opened.agent_user_id,
      *opened.session_id,
      *opened.model_id,
      auth_epoch,
      session->response_state,
      std::make_shared<DeviceMediaHolder>(client, session, auth_epoch, microphone)};
}

}  // namespace client::api
