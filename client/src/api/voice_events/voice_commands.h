// voice_events_text, voice_events_mic, voice_events_mic_end and voice_events_interrupt: the page
// drives a direct voice session by handing its task one item each and waiting, for a bounded
// time, for the task's answer.
#pragma once

#include <chrono>
#include <memory>

#include "api/native_services.h"
#include "api/voice_events/voice_events_client.h"
#include "api/voice_events/voice_records.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "kit/asio.h"
#include "platform/shell/invoke.h"

namespace client::voice_events {

// Each command waits for the task's answer this much beyond the client's connect timeout,
// counted from the hand-over.
inline constexpr std::chrono::seconds kCommandReplyGrace{5};

// Common to the four: before the hand-over, find_voice_session's codes and
// "voice_events_rejected" for a request the session cannot take (refused before anything is
// handed over, so the session is as it was); "voice_events_backpressure" for a channel that is
// full or whose task has ended. After it: the task's code; for a reply dropped unanswered,
// wait_for_terminal_code's; for a success on a session no longer live, "voice_events_cancelled"
// or "voice_events_stale".

// A typed turn. Its deadline answers the time-out code of the connection phase reached and leaves
// the session open.
kit::Task<common::Expected<void>> voice_events_text_impl(std::shared_ptr<VoiceEventsClient> client,
                                                         TextTurn turn);

// One microphone frame, answered once the service's receipt for it has come. At most kMicPermits
// are outstanding per session (the next one: "voice_events_backpressure"); frames are handed over
// in the order they asked for the send lock. The deadline closes the session with the time-out
// code of the connection phase reached.
kit::Task<common::Expected<void>> voice_events_mic_impl(std::shared_ptr<VoiceEventsClient> client,
                                                        MicFrame frame);

// The end of the microphone turn after `sequence` frames written. Holds the control gate and the
// send lock until answered, so no frame is handed over meanwhile; another end or interrupt
// outstanding, or a `sequence` other than the frames written so far, is "voice_events_rejected".
// The deadline closes the session with "voice_events_timeout".
kit::Task<common::Expected<void>> voice_events_mic_end_impl(
    std::shared_ptr<VoiceEventsClient> client, MicEnd end);

// Cancels the answer in progress. Holds the control gate until answered (another end or interrupt
// outstanding: "voice_events_rejected"). The deadline closes the session with
// "voice_events_timeout".
kit::Task<common::Expected<void>> voice_events_interrupt_impl(
    std::shared_ptr<VoiceEventsClient> client, avatar::RequestKey key);

// The commands: "auth_transport_unavailable" with the services failed, else the above; null on
// success.
kit::Task<platform::shell::Reply> voice_events_text(TextTurn request,
                                                    std::shared_ptr<NativeServices> services);
kit::Task<platform::shell::Reply> voice_events_mic(MicFrame request,
                                                   std::shared_ptr<NativeServices> services);
kit::Task<platform::shell::Reply> voice_events_mic_end(MicEnd request,
                                                       std::shared_ptr<NativeServices> services);
kit::Task<platform::shell::Reply> voice_events_interrupt(avatar::RequestKey request,
                                                         std::shared_ptr<NativeServices> services);

}  // namespace client::voice_events
