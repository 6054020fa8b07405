// voice_events_ready and voice_events_next: the page waits for a voice session's socket once,
// then pulls what the session task queued, one event per call, acknowledging each audio chunk it
// takes back to the task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "api/voice_events/request_echo.h"
#include "api/voice_events/voice_events_client.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "kit/asio.h"
#include "platform/shell/invoke.h"

namespace client::voice_events {

// How long a taken audio chunk waits for the task to have room for its acknowledgement.
inline constexpr std::chrono::seconds kDeliverySlotWait{1};
// voice_events_ready waits this much beyond the client's connect timeout.
inline constexpr std::chrono::seconds kReadyGrace{1};

// Queue time of an audio chunk as the page reads it.
struct DeliveryTiming {
  std::optional<std::uint64_t> arrival_gap_ms;  // none: the first chunk of its response
  std::uint64_t queue_ms = 0;
};

// What one pull hands the page: the frame taken (none when the wait ran out) and, for an audio
// chunk, its timing.
struct PulledVoiceEvent {
  std::optional<nlohmann::json> frame;
  std::optional<DeliveryTiming> timing;
};

// Waits until the session's socket is open (connection phase 4), for at most the connect timeout
// plus kReadyGrace. Codes, in the order of the checks: find_voice_session's;
// "voice_events_cancelled" or "voice_events_stale" (closed, or the sign-in moved, at a pass);
// "voice_events_unavailable" (state lock poisoned); the stored terminal code; while waiting,
// "voice_events_stale" (sign-in change) and "voice_events_cancelled" (close); at the deadline the
// time-out code of the phase reached, with which the session is closed.
kit::Task<common::Expected<realtime::RequestEcho>> voice_events_ready_impl(
    std::shared_ptr<VoiceEventsClient> client, avatar::RequestKey key);

// Takes the front event, waiting up to the client's pull wait for one, and hands a taken audio
// chunk's string "delivery_id" to the session task before answering. One pull per session at a
// time. Codes: find_voice_session's; "voice_events_rejected" (another pull runs);
// "voice_events_cancelled" or "voice_events_stale" (closed or signed out; a taken record is lost);
// "voice_events_unavailable" (state lock poisoned); the stored terminal code once the queue is
// empty, and before that any stored code but "voice_events_closed"; from the acknowledgement:
// "voice_events_backpressure" (no room within kDeliverySlotWait; the session is closed with it),
// or the code of a task that went away (its "voice_events_closed" delivers the chunk unacknowledged).
kit::Task<common::Expected<PulledVoiceEvent>> voice_events_next_impl(
    std::shared_ptr<VoiceEventsClient> client, avatar::RequestKey key);

// The pull's reply text: schemaVersion, requestId, authEpoch, frame (null when none), then timing
// only for an audio chunk. The frame is written once, its keys in ascending byte order.
common::Expected<std::string, common::JsonError> voice_pull_reply_text(
    const avatar::RequestKey& key, const PulledVoiceEvent& pulled);

// The commands: "auth_transport_unavailable" with the services failed, else the above.
kit::Task<platform::shell::Reply> voice_events_ready(avatar::RequestKey request,
                                                     std::shared_ptr<NativeServices> services);
kit::Task<platform::shell::Reply> voice_events_next(avatar::RequestKey request,
                                                    std::shared_ptr<NativeServices> services);

}  // namespace client::voice_events
