// The text family's codes: every failure of a text command or text stream is one of these
// texts, and the page tells them apart by the whole text.
#pragma once

#include <array>

#include "common/error.h"

namespace client::text_events {

inline constexpr common::Code kTextEventsRejected{"text_events_rejected"};
inline constexpr common::Code kTextEventsNotAuthenticated{"text_events_not_authenticated"};
inline constexpr common::Code kTextEventsPermissionDenied{"text_events_permission_denied"};
inline constexpr common::Code kTextEventsRequestFailed{"text_events_request_failed"};
inline constexpr common::Code kTextEventsStale{"text_events_stale"};
inline constexpr common::Code kTextEventsCancelled{"text_events_cancelled"};
inline constexpr common::Code kTextEventsClosed{"text_events_closed"};
inline constexpr common::Code kTextEventsUnavailable{"text_events_unavailable"};
inline constexpr common::Code kTextEventsTimeout{"text_events_timeout"};
inline constexpr common::Code kTextEventsInvalidFrame{"text_events_invalid_frame"};
inline constexpr common::Code kTextEventsBackpressure{"text_events_backpressure"};

// The whole family.
inline constexpr std::array<common::Code, 11> kTextEventsCodes{
    kTextEventsRejected,
    kTextEventsNotAuthenticated,
    kTextEventsPermissionDenied,
    kTextEventsRequestFailed,
    kTextEventsStale,
    kTextEventsCancelled,
    kTextEventsClosed,
    kTextEventsUnavailable,
    kTextEventsTimeout,
    kTextEventsInvalidFrame,
    kTextEventsBackpressure,
};

}  // namespace client::text_events
