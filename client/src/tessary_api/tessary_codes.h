// The device link's error codes: every tessary_ code the native side answers, and the codes kept
// for the device owner's own failures.
#pragma once

#include <array>

#include "common/error.h"

namespace client::tessary {

// ---- produced by the native side ----

// The manager's usb or pairing side has no backend (always so on this platform).
inline constexpr common::Code kTessaryPlatformUnsupported{"tessary_platform_unsupported"};
// The owner stopped or ended; a status, link or pairing-state lock is poisoned; the request queue
// is closed; the blocking task of a device command failed to join.
inline constexpr common::Code kTessaryOwnerUnavailable{"tessary_owner_unavailable"};
// The request queue is full; the pairing view lock is held; a start the view cannot take now.
inline constexpr common::Code kTessaryOwnerBusy{"tessary_owner_busy"};
// No owner answer within 3 s, or the reply slot closed unanswered.
inline constexpr common::Code kTessaryOwnerTimeout{"tessary_owner_timeout"};
// A candidate or connection id that is not canonical UUID text.
inline constexpr common::Code kTessaryInvalidSelection{"tessary_invalid_selection"};
inline constexpr common::Code kTessaryLinkNotReady{"tessary_link_not_ready"};
inline constexpr common::Code kTessaryLinkChanged{"tessary_link_changed"};
// A link age (or a producer report's clock) in milliseconds beyond 64 bits.
inline constexpr common::Code kTessaryClockExhausted{"tessary_clock_exhausted"};
// The sign-in a link was made under is over; at pairing view open, the link or sign-in moved.
inline constexpr common::Code kTessaryAuthChanged{"tessary_auth_changed"};
inline constexpr common::Code kTessaryPairingRpcUnregistered{"tessary_pairing_rpc_unregistered"};
inline constexpr common::Code kTessaryPairingInactive{"tessary_pairing_inactive"};
inline constexpr common::Code kTessaryPairingUnavailable{"tessary_pairing_unavailable"};
inline constexpr common::Code kTessaryPairingIdentityInvalid{"tessary_pairing_identity_invalid"};
inline constexpr common::Code kTessaryPairingStaleView{"tessary_pairing_stale_view"};
// Nobody is signed in (the sign-in guard).
inline constexpr common::Code kTessaryLoginRequired{"tessary_login_required"};
inline constexpr common::Code kTessaryLocalBusy{"tessary_local_busy"};
inline constexpr common::Code kTessaryLocalInvalid{"tessary_local_invalid"};
inline constexpr common::Code kTessaryLocalNotReady{"tessary_local_not_ready"};
inline constexpr common::Code kTessaryMediaUnavailable{"tessary_media_unavailable"};
inline constexpr common::Code kTessaryMediaPermissionDenied{"tessary_media_permission_denied"};

inline constexpr std::array kTessaryNativeCodes{
    kTessaryPlatformUnsupported,
    kTessaryOwnerUnavailable,
    kTessaryOwnerBusy,
    kTessaryOwnerTimeout,
    kTessaryInvalidSelection,
    kTessaryLinkNotReady,
    kTessaryLinkChanged,
    kTessaryClockExhausted,
    kTessaryAuthChanged,
    kTessaryPairingRpcUnregistered,
    kTessaryPairingInactive,
    kTessaryPairingUnavailable,
    kTessaryPairingIdentityInvalid,
    kTessaryPairingStaleView,
    kTessaryLoginRequired,
    kTessaryLocalBusy,
    kTessaryLocalInvalid,
    kTessaryLocalNotReady,
    kTessaryMediaUnavailable,
    kTessaryMediaPermissionDenied,
};

// ---- kept for the device owner ----
//
// The page knows these, and a device owner reports its own failures with them, in its replies or
// in the status's `problem`. Native code of this build never produces them.

inline constexpr common::Code kTessaryDeviceInUse{"tessary_device_in_use"};
inline constexpr common::Code kTessaryRegistryVersion{"tessary_registry_version"};
inline constexpr common::Code kTessaryOwnershipChanged{"tessary_ownership_changed"};
inline constexpr common::Code kTessaryRegistryUnavailable{"tessary_registry_unavailable"};
inline constexpr common::Code kTessaryHandshakeTimeout{"tessary_handshake_timeout"};
inline constexpr common::Code kTessaryDeviceChanged{"tessary_device_changed"};
inline constexpr common::Code kTessaryConnectionLost{"tessary_connection_lost"};
inline constexpr common::Code kTessaryProtocolInvalid{"tessary_protocol_invalid"};
inline constexpr common::Code kTessaryDiscoveryFailed{"tessary_discovery_failed"};
inline constexpr common::Code kTessaryDiscoveryLimit{"tessary_discovery_limit"};
inline constexpr common::Code kTessaryDeviceAmbiguous{"tessary_device_ambiguous"};
inline constexpr common::Code kTessaryStaleConnection{"tessary_stale_connection"};
inline constexpr common::Code kTessaryConnectionActive{"tessary_connection_active"};
inline constexpr common::Code kTessaryServiceUnavailable{"tessary_service_unavailable"};
inline constexpr common::Code kTessaryServiceTimeout{"tessary_service_timeout"};
inline constexpr common::Code kTessaryLocalFpsUnsupported{"tessary_local_fps_unsupported"};
inline constexpr common::Code kTessaryLocalCapsRejected{"tessary_local_caps_rejected"};
inline constexpr common::Code kTessaryLocalStartRejected{"tessary_local_start_rejected"};
inline constexpr common::Code kTessaryLocalCapsTimeout{"tessary_local_caps_timeout"};
inline constexpr common::Code kTessaryLocalStartTimeout{"tessary_local_start_timeout"};
inline constexpr common::Code kTessaryLocalTimeout{"tessary_local_timeout"};
inline constexpr common::Code kTessaryPairingTimeout{"tessary_pairing_timeout"};
inline constexpr common::Code kTessaryPairingTransportFailed{"tessary_pairing_transport_failed"};
inline constexpr common::Code kTessaryPairingCleanupRequired{"tessary_pairing_cleanup_required"};

inline constexpr std::array kTessaryOwnerCodes{
    kTessaryDeviceInUse,         kTessaryRegistryVersion,        kTessaryOwnershipChanged,
    kTessaryRegistryUnavailable, kTessaryHandshakeTimeout,       kTessaryDeviceChanged,
    kTessaryConnectionLost,      kTessaryProtocolInvalid,        kTessaryDiscoveryFailed,
    kTessaryDiscoveryLimit,      kTessaryDeviceAmbiguous,        kTessaryStaleConnection,
    kTessaryConnectionActive,    kTessaryServiceUnavailable,     kTessaryServiceTimeout,
    kTessaryLocalFpsUnsupported, kTessaryLocalCapsRejected,      kTessaryLocalStartRejected,
    kTessaryLocalCapsTimeout,    kTessaryLocalStartTimeout,      kTessaryLocalTimeout,
    kTessaryPairingTimeout,      kTessaryPairingTransportFailed, kTessaryPairingCleanupRequired,
};

// "auth_transport_unavailable", which the device commands pass on when the native services
// failed to build, is the sign-in state's own code (auth::kAuthTransportUnavailable).

}  // namespace client::tessary
