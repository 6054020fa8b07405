// The avatar backend commands: every valid request is answered with a refusal.
#include "avatar_backend_api/backend_commands.h"

#include "native_api/replies.h"

namespace client::avatar {

// The order fixes which code wins: a broken rule is rejected even when services are missing or the
// epoch is stale. is_ready() is tested first, and || stops there, so clients() is dereferenced
// only on ready services. Example: a valid request with epoch 5 while the current epoch is 6 gives
// permission denied.
common::Code backend_refusal(bool rule_kept, const NativeServices& services,
                             std::uint32_t auth_epoch) {
  if (!rule_kept) {
    return kAvatarBackendRejected;
  }
  if (!services.is_ready() ||
      !auth::auth_epoch_is_current(*services.clients()->auth_state, auth_epoch)) {
    return kAvatarBackendPermissionDenied;
  }
  return kAvatarBackendUnavailable;
}

// Without services, a valid request always ends as unavailable, whatever the sign-in state.
common::Code backend_refusal(bool rule_kept) {
  return rule_kept ? kAvatarBackendUnavailable : kAvatarBackendRejected;
}

namespace {

Reply refused(common::Code code) {
  return native_api::reject_code(code);
}

// The rule and the epoch of the commands whose request names a backend.
Reply refused_with_services(const Services& services, const Reference& reference) {
  // *services requires the shared pointer to hold services. The epoch weighed against sign-in is
  // the reference's own.
  return refused(
      backend_refusal(validate_backend_reference(reference), *services, reference.auth_epoch));
}

Reply refused_with_services(const Services& services, const Request& request) {
  // The voice rule also judges the key, but the epoch checked against sign-in is the reference's,
  // which the rule requires to equal the key's.
  return refused(backend_refusal(validate_backend_voice_request(request), *services,
                                 request.reference.auth_epoch));
}

}  // namespace

Reply avatar_backend_open(App*, const Services& services, const Backend&,
                          const OpenRequest& request) {
  // The open request carries no reference, so its own rule and its own epoch are used.
  return refused(backend_refusal(open_request_is_valid(request), *services, request.auth_epoch));
}

Reply avatar_backend_status(const Services& services, const Backend&, const Reference& request) {
  return refused_with_services(services, request);
}

Reply avatar_backend_jpeg(const Services& services, const Backend&, const Reference& request) {
  return refused_with_services(services, request);
}

// close, usb_detach and voice_detach take no services, so their answer depends on the request's
// rule alone.
Reply avatar_backend_close(const Backend&, const Reference& request) {
  return refused(backend_refusal(validate_backend_reference(request)));
}

Reply avatar_backend_usb_attach(const Services& services, const Backend&, const UsbManager&,
                                const Attach& request) {
  // Only the reference is judged; connectionId is read but no rule looks at it.
  return refused_with_services(services, request.reference);
}

Reply avatar_backend_usb_detach(const Backend&, const Reference& request) {
  return refused(backend_refusal(validate_backend_reference(request)));
}

Reply avatar_backend_microphone(const Services& services, const Backend&, const Mic& request) {
  // Only the reference is judged; the active flag does not affect the answer.
  return refused_with_services(services, request.reference);
}

Reply avatar_backend_voice_attach(const Services& services, const Backend&,
                                  const Request& request) {
  return refused_with_services(services, request);
}

Reply avatar_backend_voice_status(const Services& services, const Backend&, const UsbManager&,
                                  const Request& request) {
  return refused_with_services(services, request);
}

Reply avatar_backend_voice_detach(const Backend&, const Request& request) {
  return refused(backend_refusal(validate_backend_voice_request(request)));
}

}  // namespace client::avatar
