// authorize_device_media: finds the one voice session through which a direct session is being
// played, and grants the companion device link its identifiers and its answer audio.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/voice_events/response_audio_state.h"
#include "api/voice_events/voice_events_client.h"
#include "api/voice_events/voice_media_probe.h"
#include "common/error.h"

namespace client::api {

// Keeps the voice-events client and the granted voice session alive for as long as the grant is
// used, with whether the microphone was asked for. The session's media probe (strict when the
// microphone was asked for) must keep holding for the device to go on using the session; further
// checks are added here by whoever builds them over the session.
class DeviceMediaHolder {
 public:
  DeviceMediaHolder(std::shared_ptr<voice_events::VoiceEventsClient> client,
                    std::shared_ptr<voice_events::VoiceSession> session, std::uint32_t auth_epoch,
                    bool microphone)
      : client_(std::move(client)),
        session_(std::move(session)),
        auth_epoch_(auth_epoch),
        microphone_(microphone),
        probe_(client_->shared_auth_state(), session_, auth_epoch, microphone) {}

  const std::shared_ptr<voice_events::VoiceEventsClient>& client() const { return client_; }
  const std::shared_ptr<voice_events::VoiceSession>& session() const { return session_; }
  std::uint32_t auth_epoch() const { return auth_epoch_; }
  bool microphone() const { return microphone_; }

  // Adds a check; only while the grant is being built, before it is shared.
  void add_check(std::function<bool()> check) { checks_.push_back(std::move(check)); }
  // Whether the media probe and every check added hold now.
  bool holds() const;

 private:
  std::shared_ptr<voice_events::VoiceEventsClient> client_;
  std::shared_ptr<voice_events::VoiceSession> session_;
  std::uint32_t auth_epoch_;
  bool microphone_;
  voice_events::VoiceMediaProbe probe_;
  std::vector<std::function<bool()>> checks_;
};

// What the device link may use: copies of the voice session's identifiers, its epoch, its answer
// audio (shared) and the holder.
struct DeviceMediaGrant {
  std::string agent_id;
  std::string session_id;  // the direct session's
  std::string model_id;
  std::uint32_t auth_epoch = 0;
  voice_events::SharedResponseAudioState response_state;
  std::shared_ptr<DeviceMediaHolder> holder;
};

// The single voice session that was opened for a direct session under a current epoch, is open
// and ready, has not ended (or, without the microphone, ended exactly "voice_events_closed") and,
// with a response id, is delivering that response unflagged. Every refusal, two such sessions
// included, is "tessary_media_permission_denied": also a poisoned registry lock or a poisoned
// session lock, while a poisoned answer-state lock only passes that session over.
common::Expected<DeviceMediaGrant> authorize_device_media(
    const std::shared_ptr<voice_events::VoiceEventsClient>& client,
    const std::optional<std::string>& response_id, bool microphone);

}  // namespace client::api
