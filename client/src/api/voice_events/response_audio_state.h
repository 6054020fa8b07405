// ResponseAudioState: what a voice session knows of the answer the service is delivering, shared
// with the device-media grant that plays it on the companion device.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/poison_mutex.h"

namespace client::voice_events {

struct ResponseAudioState {
  // The id of the answer being delivered now, if any.
  std::optional<std::string> active_response_id;
  // The answer broke a rule: the rest of it is unusable for device audio.
  bool failed = false;
};

// Held by the session and by every grant over it; the lock is its own.
using SharedResponseAudioState = std::shared_ptr<common::PoisonMutex<ResponseAudioState>>;

}  // namespace client::voice_events
