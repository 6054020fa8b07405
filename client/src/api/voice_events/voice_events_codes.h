// The voice family's codes: every failure of a voice command or voice session is one of these
// texts, and the page tells them apart by the whole text.
#pragma once

#include <array>
#include <cstdint>

#include "common/error.h"

namespace client::voice_events {

inline constexpr common::Code kVoiceEventsRejected{"voice_events_rejected"};
inline constexpr common::Code kVoiceEventsNotAuthenticated{"voice_events_not_authenticated"};
inline constexpr common::Code kVoiceEventsPermissionDenied{"voice_events_permission_denied"};
inline constexpr common::Code kVoiceEventsStale{"voice_events_stale"};
inline constexpr common::Code kVoiceEventsCancelled{"voice_events_cancelled"};
inline constexpr common::Code kVoiceEventsClosed{"voice_events_closed"};
inline constexpr common::Code kVoiceEventsUnavailable{"voice_events_unavailable"};
inline constexpr common::Code kVoiceEventsTimeout{"voice_events_timeout"};
// A deadline passed in one of the three connection phases: resolving, connecting, handshake.
inline constexpr common::Code kVoiceEventsDnsTimeout{"voice_events_dns_timeout"};
inline constexpr common::Code kVoiceEventsSocketTimeout{"voice_events_socket_timeout"};
inline constexpr common::Code kVoiceEventsHandshakeTimeout{"voice_events_handshake_timeout"};
inline constexpr common::Code kVoiceEventsSocketFailed{"voice_events_socket_failed"};
inline constexpr common::Code kVoiceEventsTlsFailed{"voice_events_tls_failed"};
inline constexpr common::Code kVoiceEventsRequestFailed{"voice_events_request_failed"};
inline constexpr common::Code kVoiceEventsInvalidFrame{"voice_events_invalid_frame"};
inline constexpr common::Code kVoiceEventsBackpressure{"voice_events_backpressure"};
// The session's task ended without a code, or failed outside the connection phases.
inline constexpr common::Code kVoiceEventsActorFailed{"voice_events_actor_failed"};
// The session's task failed in a connection phase, or while streaming.
inline constexpr common::Code kVoiceEventsActorDnsPanic{"voice_events_actor_dns_panic"};
inline constexpr common::Code kVoiceEventsActorSocketPanic{"voice_events_actor_socket_panic"};
inline constexpr common::Code kVoiceEventsActorHandshakePanic{"voice_events_actor_handshake_panic"};
inline constexpr common::Code kVoiceEventsActorStreamPanic{"voice_events_actor_stream_panic"};

// What a deadline that passed while the session was in connection phase `phase` is named:
// resolving, connecting and the handshake have codes of their own, any other phase is the plain
// time-out.
constexpr common::Code connect_phase_timeout_code(std::uint8_t phase) {
  switch (phase) {
    case 1:
      return kVoiceEventsDnsTimeout;
    case 2:
      return kVoiceEventsSocketTimeout;
    case 3:
      return kVoiceEventsHandshakeTimeout;
    default:
      return kVoiceEventsTimeout;
  }
}

// The whole family.
inline constexpr std::array<common::Code, 21> kVoiceEventsCodes{
    kVoiceEventsRejected,         kVoiceEventsNotAuthenticated,
    kVoiceEventsPermissionDenied, kVoiceEventsStale,
    kVoiceEventsCancelled,        kVoiceEventsClosed,
    kVoiceEventsUnavailable,      kVoiceEventsTimeout,
    kVoiceEventsDnsTimeout,       kVoiceEventsSocketTimeout,
    kVoiceEventsHandshakeTimeout, kVoiceEventsSocketFailed,
    kVoiceEventsTlsFailed,        kVoiceEventsRequestFailed,
    kVoiceEventsInvalidFrame,     kVoiceEventsBackpressure,
    kVoiceEventsActorFailed,      kVoiceEventsActorDnsPanic,
    kVoiceEventsActorSocketPanic, kVoiceEventsActorHandshakePanic,
    kVoiceEventsActorStreamPanic,
};

}  // namespace client::voice_events
