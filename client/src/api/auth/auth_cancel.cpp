// Raising the signal of the operation an auth_cancel request names.
#include "api/auth/auth_cancel.h"

#include <optional>

#include "common/uuid.h"

namespace client::auth {

common::Expected<void> auth_cancel_impl(AuthState& state, const AuthCancelRequest& request) {
  const std::optional<common::Uuid> id = common::parse_request_id(request.request_id);
  if (!id) {
    return common::fail(kAuthRequestRejected);
  }
  // The lock is taken only after the id has parsed, so a malformed id is refused without touching
  // the shared state.
  auto guard = state.lock_state().lock();
  if (guard.poisoned()) {
    return common::fail(kAuthTransportUnavailable);
  }
  // Epoch 0 is refused even when it equals the state's epoch, and a closed state refuses every
  // epoch.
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
