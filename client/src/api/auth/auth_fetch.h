// auth_fetch: the page's sign-in calls, checked strictly, registered as pending operations of
// their epoch and carried to the sign-in service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/auth_request.h"
#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/uuid.h"
#include "kit/asio.h"
#include "network/policy/proxy_selection.h"
#include "platform/shell/invoke.h"

namespace client::auth {

// The command's request: an object of exactly these six keys, the two nullable ones included.
// Its array form and `op` written as a single-key object are refused: the page never sends them.
struct AuthHttpRequest {
  std::uint8_t schema_version = 0;
  AuthOp op = AuthOp::username;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::optional<std::string> body_json;
  std::optional<std::string> bearer;
};
common::Expected<AuthHttpRequest, common::JsonError> parse_auth_fetch_request(
    const common::JsonValue& v);

// The most bytes a request body may hold.
inline constexpr std::size_t kAuthFetchBodyLimit = 4096;

// The loose address rule of the sign-in bodies: at most 320 bytes, an at sign somewhere and no
// Unicode white space anywhere.
bool looks_like_email(std::string_view text);

// Decides whether the request may be sent, touching nothing: the schema version, the body's size,
// the request id, then the operation's rules on bearer and body. The answer is the request id.
// A `username` body that does not decode or breaks its rules is "auth_invalid_credentials"; every
// other refusal is "auth_request_rejected". The checks only decide: the body sent is bodyJson
// unchanged.
common::Expected<common::Uuid> validate_auth_body(const AuthHttpRequest& request);

// The command's steps once the services are known to be ready: validate_auth_body, the pending
// operation under {authEpoch, request id}, the exchange with the state's fetch deadline, and the
// finish under the state lock, which discards an answer whose operation was cancelled or whose
// epoch moved on meanwhile. The pending entry is gone on every way out.
kit::Task<AuthHttpResult> auth_fetch_impl(
    std::shared_ptr<AuthState> state, AuthHttpRequest request,
    network::ProxySelection& selection = network::global_proxy_selection());

// The command: "auth_transport_unavailable" with the services failed, else auth_fetch_impl's
// answer written as the page reads it.
kit::Task<platform::shell::Reply> auth_fetch(AuthHttpRequest request,
                                             std::shared_ptr<NativeServices> services);

}  // namespace client::auth
