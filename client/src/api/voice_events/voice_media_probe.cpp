// The media liveness check of a voice session.
#include "api/voice_events/voice_media_probe.h"

#include <optional>

#include "api/voice_events/voice_events_codes.h"

namespace client::voice_events {

bool VoiceMediaProbe::check() const {
  if (!auth::auth_epoch_is_current(*auth_state_, auth_epoch_) || session_->closed.borrow()) {
    return false;
  }
  auto state = session_->state.lock();
  // A poisoned lock counts as not live here; the probe reports no error code.
  if (state.poisoned()) {
    return false;
  }
  const std::optional<common::Code>& ended = state->terminal_code;
  // For example, no terminal code gives true, "voice_events_closed" gives true only when not
  // strict, and any other code, such as "voice_events_timeout", gives false.
  return !ended || (!strict_ && *ended == kVoiceEventsClosed);
}

}  // namespace client::voice_events
