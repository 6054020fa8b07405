// text_events_next and text_events_ack: the page pulls a text stream's frames one at a time and
// confirms each delta it has consumed before it may pull the next frame.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "api/text_events/text_events_client.h"
#include "api/text_events/text_records.h"
#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "kit/asio.h"
#include "platform/shell/invoke.h"

namespace client::text_events {

// How long an acknowledgement waits for the stream task to have written it.
inline constexpr std::chrono::seconds kTextAckReplyWait{1};

// The frame handed to the page, as the stream queued it; empty when none came within the wait.
using PulledFrame = std::optional<nlohmann::ordered_json>;

// Hands out the stream's next frame, waiting up to the client's pull wait for one. One pull per
// stream at a time, and none while a handed-out delta is unacknowledged. Codes, in the order of
// the checks: find_text_session's; "text_events_rejected" (another pull runs, or a delta or an
// acknowledgement is out); "text_events_cancelled" or "text_events_stale" (closed, or the sign-in
// moved, before or after the wait; a frame taken is then lost with the stream);
// "text_events_unavailable" (state lock poisoned); "text_events_invalid_frame" (a queued delta
// without a text streamId or an unsigned integer sequence, which is consumed); the stored
// terminal code once the queue is empty. Handing out the ended frame closes and unregisters the
// stream.
kit::Task<common::Expected<PulledFrame>> text_events_next_impl(
    std::shared_ptr<TextEventsClient> client, avatar::RequestKey key);

// Confirms the delta last handed out and has the stream task write the acknowledgement, waiting
// up to kTextAckReplyWait for it. A repeat of the last confirmed pair is success with nothing
// sent. Codes: "text_events_rejected" (the record's checks; another acknowledgement in flight;
// not the pair handed out); find_text_session's; "text_events_unavailable" (state lock poisoned);
// "text_events_closed" (the stream has ended, its task is gone or busy, or dropped the reply);
// "text_events_timeout"; "text_events_cancelled" or "text_events_stale" (closed or signed out
// meanwhile); and the task's code. A task that did not confirm ends the stream with the code.
kit::Task<common::Expected<void>> text_events_ack_impl(std::shared_ptr<TextEventsClient> client,
                                                       Ack ack);

// The commands: "auth_transport_unavailable" with the services failed, else the above. A pull
// answers schemaVersion, requestId, authEpoch and frame (null when none came), in that order.
kit::Task<platform::shell::Reply> text_events_next(avatar::RequestKey request,
                                                   std::shared_ptr<NativeServices> services);
kit::Task<platform::shell::Reply> text_events_ack(Ack request,
                                                  std::shared_ptr<NativeServices> services);

}  // namespace client::text_events
