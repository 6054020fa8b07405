// auth_cancel: the page withdraws one of its pending sign-in exchanges by its request id.
#pragma once

#include <cstdint>
#include <string>

#include "api/auth/auth_state.h"
#include "common/error.h"
#include "common/json_reader.h"

namespace client::auth {

// The request: exactly the keys `requestId` and `authEpoch` (0 to 4294967295). The array form
// is refused: the page never sends it.
struct AuthCancelRequest {
  std::string request_id;
  std::uint32_t auth_epoch = 0;
};
common::Expected<AuthCancelRequest, common::JsonError> read_auth_cancel_request(
    const common::JsonValue& v);

// The command's steps once the services are known to be ready. A request id that fails
// parse_request_id is "auth_request_rejected" before the lock is taken; then a poisoned lock is
// "auth_transport_unavailable", an epoch that is 0 or not current or a closed state
// "auth_stale_operation". The operation pending under the request's key has its signal raised
// while the lock is held (its entry stays: the operation ends with "auth_cancelled" and its guard
// removes it); with none pending, "auth_request_rejected".
common::Expected<void> auth_cancel_impl(AuthState& state, const AuthCancelRequest& request);

}  // namespace client::auth
