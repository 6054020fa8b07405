// Reading the auth_cancel request and raising the named operation's signal.
#include "api/auth/auth_cancel.h"

#include <optional>

#include "api/request_envelope.h"
#include "common/uuid.h"

namespace client::auth {

common::Expected<AuthCancelRequest, common::JsonError> read_auth_cancel_request(
    const common::JsonValue& v) {
  return api::read_request_key_record<AuthCancelRequest>(v, common::JsonArrayForm::refused);
}

common::Expected<void> auth_cancel_impl(AuthState& state, const AuthCancelRequest& request) {
  const std::optional<common::Uuid> id = common::parse_request_id(request.request_id);
  if (!id) {
    return common::fail(kAuthRequestRejected);
  }
  auto guard = state.lock_state().lock();
  if (guard.poisoned()) {
    return common::fail(kAuthTransportUnavailable);
  }
  if (request.auth_epoch == 0 || guard->closed || request.auth_epoch != guard->auth_epoch) {
    return common::fail(kAuthStaleOperation);
  }
  auto it = guard->pending.find(OperationKey::for_request(request.auth_epoch, *id));
  if (it == guard->pending.end()) {
    return common::fail(kAuthRequestRejected);
  }
  cancel_auth_operation(it->second.cancel, true);
  return {};
}

}  // namespace client::auth
