// The bodies of tessary_usb_scan, tessary_usb_connect and tessary_usb_disconnect.
#include "tessary_api/tessary_usb_commands.h"

#include <optional>
#include <utility>

#include "api/native_services.h"
#include "native_api/replies.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_usb_manager.h"

namespace client::tessary {

namespace {

using platform::shell::Reply;

// Both refusal paths become a rejected reply carrying the code; only an owner reply holding a USB
// status resolves, as usb_status_json's ordered keys.
kit::Task<Reply> post(const TessaryUsbManager& manager, TessaryOwnerRequest request) {
  auto owner = manager.usb_slot.backend();
  if (!owner) {
    co_return native_api::reject_code(owner.error());
  }
  // The owner handle and the request are both moved into the blocking run, so neither is used
  // again here.
  auto waiting = run_tessary_blocking(std::move(*owner), std::move(request));
  const TessaryOwnerReply reply = co_await std::move(waiting);
  if (!reply) {
    co_return native_api::reject_code(reply.error());
  }
  co_return native_api::resolve_json(usb_status_json(*reply));
}

}  // namespace

// Each body names its posting task before awaiting it: temporaries that own something must not
// share a full-expression with a co_await.

kit::Task<Reply> tessary_usb_scan(std::shared_ptr<TessaryUsbManager> manager) {
  auto posting = post(*manager, TessaryScanRequest{});
  co_return co_await std::move(posting);
}

kit::Task<Reply> tessary_usb_connect(std::string candidate_id,
                                     std::shared_ptr<TessaryUsbManager> manager,
                                     std::shared_ptr<NativeServices> services) {
  // Checked before reading services->clients(), whose auth state the sign-in guard needs.
  if (!services->is_ready()) {
    co_return native_api::reject_code(auth::kAuthTransportUnavailable);
  }
  // The check bound to the current sign-in is moved into the connect request, so the owner
  // receives it along with the candidate id.
  auto sign_in = tessary_login_required_error(services->clients()->auth_state);
  if (!sign_in) {
    co_return native_api::reject_code(sign_in.error());
  }
  auto posting =
      post(*manager, TessaryConnectRequest{std::move(candidate_id), std::move(*sign_in)});
  co_return co_await std::move(posting);
}

kit::Task<Reply> tessary_usb_disconnect(std::string connection_id,
                                        std::shared_ptr<TessaryUsbManager> manager) {
  // Runs before post, so the media session of this connection is dropped even when the usb side
  // then refuses with its problem code.
  tessary_media_state_release(manager->media_state, connection_id, std::nullopt);
  auto posting = post(*manager, TessaryDisconnectRequest{std::move(connection_id)});
  co_return co_await std::move(posting);
}

}  // namespace client::tessary
