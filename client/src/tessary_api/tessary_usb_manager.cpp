// The device link manager's sign-in guard and synchronous operations.
#include "tessary_api/tessary_usb_manager.h"

#include "api/native_services.h"
#include "context/app_identity.h"
#include "tessary_api/tessary_local.h"
#include "tessary_api/tessary_owner.h"

namespace client::tessary {

namespace {

bool is_main(std::string_view window_label) {
  return window_label == "main";
}

// The answer of an operation at its manager step while its ready-side path (the pairing views,
// the producer report) is not part of the build: an unsupported side's problem code, and for a ready
// side, which only tests build, "tessary_owner_unavailable".
template <class Backend>
common::Code side_problem(const TessaryBackendSlot<Backend>& slot) {
  auto backend = slot.backend();
  return backend ? kTessaryOwnerUnavailable : backend.error();
}

}  // namespace

common::Expected<auth::SignInCheck> tessary_login_required_error(
    const std::shared_ptr<auth::AuthState>& auth_state) {
  auto snapshot = auth::auth_identity_snapshot(*auth_state);
  if (!snapshot) {
    return common::fail(kTessaryLoginRequired);
  }
  return auth::make_sign_in_check(auth_state, std::move(*snapshot));
}

common::Expected<PairingSignIn> tessary_pairing_sign_in(
    const std::shared_ptr<auth::AuthState>& auth_state) {
  auto snapshot = auth::auth_identity_snapshot(*auth_state);
  if (!snapshot) {
    return common::fail(kTessaryLoginRequired);
  }
  PairingSignIn sign_in;
  sign_in.subject = snapshot->subject;
  sign_in.auth_epoch = snapshot->auth_epoch;
  sign_in.binding = auth::make_sign_in_check(auth_state, std::move(*snapshot));
  return sign_in;
}

// Every operation below ends at its manager step on this platform: past that step a ready side
// takes over (the owner's status, the local port, the pairing views), and neither side is ever
// ready here.

common::Expected<TessaryUsbStatus> tessary_usb_status_impl(TessaryUsbManager& manager) {
  auto owner = manager.usb_slot.backend();
  if (!owner) {
    return common::fail(owner.error());
  }
  return tessary_owner_status(**owner);
}

common::Expected<TessaryLocalStatus> tessary_local_status_impl(std::string_view window_label,
                                                               TessaryUsbManager& manager) {
  if (!is_main(window_label)) {
    return common::fail(kTessaryPairingInactive);
  }
  auto owner = manager.usb_slot.backend();
  if (!owner) {
    return common::fail(owner.error());
  }
  return tessary_port_local_status(**owner);
}

common::Expected<std::optional<TessaryLocalInputEvent>> tessary_local_input_impl(
    std::string_view connection_id, std::string_view window_label, TessaryUsbManager& manager) {
  if (!is_main(window_label)) {
    return common::fail(kTessaryPairingInactive);
  }
  auto owner = manager.usb_slot.backend();
  if (!owner) {
    return common::fail(owner.error());
  }
  return tessary_port_take_input(**owner, connection_id);
}

common::Expected<TessaryPairingViewSnapshot> tessary_pairing_view_open_impl(
    std::string_view, std::string_view window_label, TessaryUsbManager& manager,
    const NativeServices&) {
  if (!is_main(window_label)) {
    return common::fail(kTessaryPairingInactive);
  }
  // The services and the sign-in guard are checked only by a ready pairing side.
  return common::fail(side_problem(manager.pairing_slot));
}

common::Expected<TessaryPairingViewSnapshot> tessary_pairing_view_status_impl(
    std::string_view, std::string_view window_label, TessaryUsbManager& manager) {
  if (!is_main(window_label)) {
    return common::fail(kTessaryPairingInactive);
  }
  return common::fail(side_problem(manager.pairing_slot));
}

common::Expected<std::uint64_t> tessary_usb_producer_report_impl(
    std::string_view, std::uint32_t, const ProducerReport&, std::string_view window_label,
    std::string_view app_identifier, TessaryUsbManager& manager, const NativeServices& services) {
  if (!is_main(window_label)) {
    return common::fail(kTessaryPairingInactive);
  }
  if (app_identifier != context::kPreviewIdentifier) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  if (!services.is_ready()) {
    return common::fail(auth::kAuthTransportUnavailable);
  }
  // The guard's binding is not kept: the report is bound to the live stream instead.
  if (auto binding = tessary_login_required_error(services.clients()->auth_state); !binding) {
    return common::fail(binding.error());
  }
  return common::fail(side_problem(manager.usb_slot));
}

}  // namespace client::tessary
