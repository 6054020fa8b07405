// Verifying a bearer token with the sign-in service and installing it with its identity.
#include "api/auth/auth_install.h"

#include <algorithm>
#include <array>
#include <utility>

#include "api/auth/auth_request.h"
#include "common/text_units.h"
#include "common/white_space.h"
#include "credentials/bearer_token.h"
#include "native_api/replies.h"

namespace client::auth {

namespace {

// The most UTF-16 units expected_subject may have, prefix included; a subject of 266 units is
// refused before anything is sent.
constexpr std::size_t kMaxSubjectUnits = 265;

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) {
    return false;
  }
  // Only the media type before the first ';' counts, and only ASCII letters are lowercased:
  // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and passes.
  std::string type(common::trim_white_space(content_type->substr(0, content_type->find(';'))));
  std::transform(type.begin(), type.end(), type.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // "application/json" and "application/x+json" pass; "text/json" and "application/jsonx" do not.
  return type == "application/json" ||
         (type.starts_with("application/") && type.ends_with("+json"));
}

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<common::Expected<AuthIdentity>> auth_install_impl(std::shared_ptr<AuthState> state,
                                                            AuthInstallRequest request,
                                                            network::ProxySelection& selection) {
  // Both syntax checks come before begin_auth_operation, so a malformed token or subject registers
  // nothing.
  if (!credentials::is_valid_bearer_token(request.token)) {
    co_return common::fail(kAuthRequestRejected);
  }
  if (!request.expected_subject.starts_with(kSubjectPrefix) ||
      common::utf16_len(request.expected_subject) > kMaxSubjectUnits) {
    co_return common::fail(kAuthRequestRejected);
  }
  common::Expected<OperationGuard> operation =
      begin_auth_operation(state, request.auth_epoch, std::nullopt);
  if (!operation) {
    co_return common::fail(operation.error());
  }
  // The token is checked by a session request bounded by install_deadline rather than the fetch
  // deadline. The token goes out as the bearer, so auth_http_exchange accepts a set-auth-token
  // only when it equals that token.
  kit::Task<AuthHttpResult> checking =
      auth_request(AuthOp::session, std::nullopt, request.token, operation->cancelled(),
                   state->install_deadline(), state, selection);
  const AuthHttpResult answer = co_await std::move(checking);
  if (!answer) {
    co_return common::fail(answer.error());
  }
  // 401 and 403 mean the token itself was not accepted; any other status that is not 200 is
  // treated as a bad answer.
  if (answer->status == 401 || answer->status == 403) {
    co_return common::fail(kAuthSessionExpired);
  }
  // Unlike the service API client's success rule, a "+json" subtype counts as JSON here.
  if (answer->status != 200 || !is_json_content_type(answer->content_type)) {
    co_return common::fail(kAuthInvalidResponse);
  }
  common::Expected<AuthIdentity> identity = parse_session_identity(answer->body_text);
  if (!identity) {
    co_return identity;
  }
  // The service must vouch for exactly the subject the page expected, compared byte for byte.
  if (identity->subject != request.expected_subject) {
    co_return common::fail(kAuthInvalidResponse);
  }
  // The token moves into the state only here, after the status, content type, identity and subject
  // have all passed.
  if (auto installed = install_auth_session(*state, request.auth_epoch, *operation,
                                            std::move(request.token), *identity);
      !installed) {
    co_return common::fail(installed.error());
  }
  co_return identity;
}

kit::Task<platform::shell::Reply> auth_install(AuthInstallRequest request,
                                               std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return native_api::reject_code(kAuthTransportUnavailable);
  }
  std::shared_ptr<AuthState> state = services->clients()->auth_state;
  kit::Task<common::Expected<AuthIdentity>> installing =
      auth_install_impl(std::move(state), std::move(request));
  const common::Expected<AuthIdentity> identity = co_await std::move(installing);
  if (!identity) {
    co_return native_api::reject_code(identity.error());
  }
  co_return native_api::resolve_json(auth_identity_json(*identity));
}

#pragma GCC diagnostic pop

}  // namespace client::auth
