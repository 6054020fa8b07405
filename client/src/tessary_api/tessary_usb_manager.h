// TessaryUsbManager: the companion device link manager, its sign-in guard and the synchronous
// device operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api/auth/auth_state.h"
#include "common/error.h"
#include "common/poison_mutex.h"
#include "tessary_api/tessary_codes.h"
#include "tessary_api/tessary_media_session.h"
#include "tessary_api/tessary_records.h"
#include "tessary_api/tessary_snapshots.h"

namespace client {

class NativeServices;

namespace tessary {

struct TessaryOwnerHandle;
struct TessaryPairingHost;

// A backend side of the manager: unsupported, with the problem code that every operation on it
// answers, or ready, with the shared handle of its backend. This platform has no USB transport,
// so setup builds both sides unsupported; only tests build a ready one.
template <class Backend>
class TessaryBackendSlot {
 public:
  explicit TessaryBackendSlot(common::Code problem) : slot_(problem) {}
  explicit TessaryBackendSlot(std::shared_ptr<Backend> backend) : slot_(std::move(backend)) {}

  // The backend of a ready side, or the problem code of an unsupported one.
  common::Expected<std::shared_ptr<Backend>> backend() const {
    if (const auto* ready = std::get_if<std::shared_ptr<Backend>>(&slot_)) {
      return *ready;
    }
    return common::fail(std::get<common::Code>(slot_));
  }

 private:
  std::variant<common::Code, std::shared_ptr<Backend>> slot_;
};

}  // namespace tessary

// Built once by the setup step, with both sides unsupported on this platform: no owner thread,
// device link or pairing host exists then. Never replaced.
struct TessaryUsbManager {
  // Why this platform has no device link: the code that both unsupported sides answer.
  common::Code problem{tessary::kTessaryPlatformUnsupported};
  tessary::TessaryBackendSlot<tessary::TessaryOwnerHandle> usb_slot{problem};
  tessary::TessaryMediaState media_state;
  tessary::TessaryBackendSlot<tessary::TessaryPairingHost> pairing_slot{problem};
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

// tessary_usb_status: the usb side's problem code while it is unsupported, else the owner's status
// (tessary_owner_status).
common::Expected<TessaryUsbStatus> tessary_usb_status_impl(TessaryUsbManager& manager);

// tessary_usb_local_status: "tessary_pairing_inactive" outside "main", then the usb side.
common::Expected<TessaryLocalStatus> tessary_local_status_impl(std::string_view window_label,
                                                               TessaryUsbManager& manager);

// tessary_usb_local_input: the same two refusals; else the connection's next input, or none.
common::Expected<std::optional<TessaryLocalInputEvent>> tessary_local_input_impl(
    std::string_view connection_id, std::string_view window_label, TessaryUsbManager& manager);

// tessary_pairing_view_open: "tessary_pairing_inactive" outside "main"; the pairing side's
// problem code; "auth_transport_unavailable"; the sign-in guard's code; the view open's. A view
// without a phase is answered as "ready", with `canPair`, while the owner's link is ready and has
// its pairing exchange registered.
common::Expected<TessaryPairingViewSnapshot> tessary_pairing_view_open_impl(
    std::string_view connection_id, std::string_view window_label, TessaryUsbManager& manager,
    const NativeServices& services);

// tessary_pairing_view_status: "tessary_pairing_inactive" outside "main"; the pairing side's
// problem code; the view status's, with the same "ready" upgrade.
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
