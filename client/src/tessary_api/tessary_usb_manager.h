// TessaryUsbManager: the companion device link manager, its sign-in guard and the synchronous
// device operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/auth_state.h"
#include "common/error.h"
#include "common/poison_mutex.h"
#include "tessary_api/tessary_media_session.h"
#include "tessary_api/tessary_records.h"
#include "tessary_api/tessary_snapshots.h"

namespace client {

class NativeServices;

namespace tessary {

// The device link's codes that the native side of this build produces.
inline constexpr common::Code kTessaryPlatformUnsupported{"tessary_platform_unsupported"};
inline constexpr common::Code kTessaryOwnerUnavailable{"tessary_owner_unavailable"};
inline constexpr common::Code kTessaryPairingInactive{"tessary_pairing_inactive"};
inline constexpr common::Code kTessaryLoginRequired{"tessary_login_required"};
inline constexpr common::Code kTessaryMediaPermissionDenied{"tessary_media_permission_denied"};
inline constexpr common::Code kTessaryMediaUnavailable{"tessary_media_unavailable"};
inline constexpr common::Code kTessaryLocalBusy{"tessary_local_busy"};

// A backend side of the manager. On a platform with a USB transport it would hold the live
// backend (the device owner, the pairing host); this platform has none, so a slot only carries
// the problem code that every operation on it answers.
struct TessaryBackendSlot {
  common::Code problem{kTessaryPlatformUnsupported};
};

}  // namespace tessary

// Built by the setup step in its unsupported state: neither side has a backend, so there is no
// owner thread, device link or pairing host to stop at exit.
struct TessaryUsbManager {
  // Why this platform has no device link: the code that both unsupported sides answer.
  common::Code problem{tessary::kTessaryPlatformUnsupported};
  tessary::TessaryBackendSlot usb_slot{problem};
  tessary::TessaryMediaState media_state;
  tessary::TessaryBackendSlot pairing_slot{problem};
};

namespace tessary {

// The sign-in guard: a check bound to the sign-in of now, or "tessary_login_required" when
// nobody is signed in or the sign-in state cannot answer.
common::Expected<auth::SignInCheck> tessary_login_required_error(
    const std::shared_ptr<auth::AuthState>& auth_state);

// Its pairing form, which also hands back the subject and the epoch.
struct PairingSignIn {
  auth::SignInCheck binding;
  std::string subject;
  std::uint32_t auth_epoch = 0;
};
common::Expected<PairingSignIn> tessary_pairing_sign_in(
    const std::shared_ptr<auth::AuthState>& auth_state);

// tessary_usb_status: the usb side's problem code while it is unsupported.
common::Expected<TessaryUsbStatus> tessary_usb_status_impl(TessaryUsbManager& manager);

// tessary_usb_local_status: "tessary_pairing_inactive" outside "main", then the usb side.
common::Expected<TessaryLocalStatus> tessary_local_status_impl(std::string_view window_label,
                                                               TessaryUsbManager& manager);

// tessary_usb_local_input: the same two refusals; else the connection's next input, or none.
common::Expected<std::optional<TessaryLocalInputEvent>> tessary_local_input_impl(
    std::string_view connection_id, std::string_view window_label, TessaryUsbManager& manager);

// tessary_pairing_view_open: "tessary_pairing_inactive" outside "main"; the pairing side's
// problem code; "auth_transport_unavailable"; the sign-in guard's code; the view open's.
common::Expected<TessaryPairingViewSnapshot> tessary_pairing_view_open_impl(
    std::string_view connection_id, std::string_view window_label, TessaryUsbManager& manager,
    const NativeServices& services);

// tessary_pairing_view_status: "tessary_pairing_inactive" outside "main"; the pairing side's
// problem code; the view status's.
common::Expected<TessaryPairingViewSnapshot> tessary_pairing_view_status_impl(
    std::string_view view_id, std::string_view window_label, TessaryUsbManager& manager);

// tessary_usb_producer_report: "tessary_pairing_inactive" outside "main";
// "tessary_media_permission_denied" outside the preview build; "auth_transport_unavailable";
// "tessary_login_required"; the usb side's problem code; then the local port's answer.
common::Expected<std::uint64_t> tessary_usb_producer_report_impl(
    std::string_view connection_id, std::uint32_t ticket, const ProducerReport& report,
    std::string_view window_label, std::string_view app_identifier, TessaryUsbManager& manager,
    const NativeServices& services);

}  // namespace tessary
}  // namespace client
