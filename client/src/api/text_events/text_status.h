// The status of a meeting text turn as its stream reports it: its shape, its states, and which
// status may follow which.
#pragma once

#include <string_view>

#include "api/text_events/text_records.h"
#include "common/error.h"
#include "common/json_reader.h"

namespace client::text_events {

// "completed", "cancelled", "failed" and "outcome_unknown".
bool is_terminal_text_state(std::string_view state);

// Exactly the fifteen status keys, `schemaVersion` 1, a null or canonical `responseId`, the
// binding's identity, positive safe `revision`, `createdAt` and `updatedAt` (not before
// `createdAt`), and a state whose response id and reason fit it. Else "text_events_invalid_frame".
common::Expected<void> validate_text_status(const common::JsonValue& status,
                                            const TextEventsBinding& binding);

// Whether `next` may follow `previous`; both must have passed validate_text_status. Else
// "text_events_invalid_frame".
common::Expected<void> check_status_transition(const common::JsonValue& previous,
                                               const common::JsonValue& next);

}  // namespace client::text_events
