// The device link manager's sign-in guard and synchronous operations.
#include "tessary_api/tessary_usb_manager.h"

#include "api/native_services.h"
#include "context/app_identity.h"
#include "tessary_api/tessary_local.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_pairing.h"
#include "tessary_api/tessary_producer_report.h"

namespace client::tessary {

namespace {

// Exact, case-sensitive comparison: only the window labelled "main" passes the window checks
// below.
bool is_main(std::string_view window_label) {
  return window_label == "main";
}

// A view without a phase shows "ready", the one phase in which the page offers a start, only while
// the owner's link is ready with its pairing exchange registered.
TessaryPairingViewSnapshot with_ready_upgrade(TessaryUsbManager& manager,
                                              TessaryPairingViewSnapshot snapshot) {
  // Only a view whose phase is "unavailable" can be upgraded; any other phase is returned
  // untouched.
  if (snapshot.phase != "unavailable") {
    return snapshot;
  }
  auto owner = manager.usb_slot.backend();
  // Both must hold: an unsupported usb side or a failed pairing check leaves the snapshot as it
  // came, can_pair included.
  if (owner && tessary_pairing_owner_check(**owner)) {
    snapshot.phase = "ready";
    snapshot.can_pair = true;
  }
  return snapshot;
}

}  // namespace

common::Expected<auth::SignInCheck> tessary_login_required_error(
    const std::shared_ptr<auth::AuthState>& auth_state) {
  auto snapshot = auth::auth_identity_snapshot(*auth_state);
  // An identity snapshot is needed to bind a check; without one the guard refuses with
  // kTessaryLoginRequired.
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
  // Subject and epoch are copied out before the snapshot is moved into the binding; reading them
  // after that move would read a moved-from snapshot.
  sign_in.subject = snapshot->subject;
  sign_in.auth_epoch = snapshot->auth_epoch;
  sign_in.binding = auth::make_sign_in_check(auth_state, std::move(*snapshot));
  return sign_in;
}

// Every operation below ends at its manager step on this platform: past that step a ready side
// takes over (the owner's status, the local port, the producer report, the pairing views), and
// neither side is ever ready here.

common::Expected<TessaryUsbStatus> tessary_usb_status_impl(TessaryUsbManager& manager) {
  auto owner = manager.usb_slot.backend();
  if (!owner) {
    return common::fail(owner.error());
  }
  return tessary_owner_status(**owner);
}

common::Expected<TessaryLocalStatus> tessary_local_status_impl(std::string_view window_label,
                                                               TessaryUsbManager& manager) {
  // The window check comes first, so a window other than "main" gets kTessaryPairingInactive even
  // where the usb side is unsupported.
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
    std::string_view connection_id, std::string_view window_label, TessaryUsbManager& manager,
    const NativeServices& services) {
  if (!is_main(window_label)) {
    return common::fail(kTessaryPairingInactive);
  }
  // Order of refusals: pairing side before services and sign-in, so an unsupported platform
  // answers its problem code even when nobody is signed in.
  auto host = manager.pairing_slot.backend();
  if (!host) {
    return common::fail(host.error());
  }
  if (!services.is_ready()) {
    return common::fail(auth::kAuthTransportUnavailable);
  }
  auto sign_in = tessary_pairing_sign_in(services.clients()->auth_state);
  if (!sign_in) {
    return common::fail(sign_in.error());
  }
  // The open receives the host's state and the full pairing sign-in, subject and epoch included.
  auto opened = open_pairing_view(*(*host)->state, connection_id, *sign_in);
  if (!opened) {
    return common::fail(opened.error());
  }
  // The upgrade consults the usb side, not the pairing side that served this open.
  return with_ready_upgrade(manager, std::move(*opened));
}

common::Expected<TessaryPairingViewSnapshot> tessary_pairing_view_status_impl(
    std::string_view view_id, std::string_view window_label, TessaryUsbManager& manager) {
  if (!is_main(window_label)) {
    return common::fail(kTessaryPairingInactive);
  }
  auto host = manager.pairing_slot.backend();
  if (!host) {
    return common::fail(host.error());
  }
  // Unlike the open, the status step needs neither ready services nor a sign-in; a view id is
  // enough once the pairing side is ready.
  auto status = pairing_view_status(*(*host)->state, view_id);
  if (!status) {
    return common::fail(status.error());
  }
  return with_ready_upgrade(manager, std::move(*status));
}

common::Expected<std::uint64_t> tessary_usb_producer_report_impl(
    std::string_view connection_id, std::uint32_t ticket, const ProducerReport& report,
    std::string_view window_label, std::string_view app_identifier, TessaryUsbManager& manager,
    const NativeServices& services) {
  if (!is_main(window_label)) {
    return common::fail(kTessaryPairingInactive);
  }
  // Only a build whose identifier equals context::kPreviewIdentifier may report; any other app
  // identifier is refused before auth is consulted.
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
  // The usb side comes last among the refusals, so on this platform a signed-in preview caller in
  // "main" receives the platform problem code.
  auto owner = manager.usb_slot.backend();
  if (!owner) {
    return common::fail(owner.error());
  }
  // Connection id, ticket and report go to the port unchanged; nothing here checks the ticket.
  return tessary_port_producer_report(**owner, connection_id, ticket, report);
}

}  // namespace client::tessary
