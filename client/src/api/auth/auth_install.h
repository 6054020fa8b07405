// auth_install: a token the page obtained is installed only once the sign-in service itself has
// said whose it is, and only when that is who the page expected.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "kit/asio.h"
#include "network/policy/proxy_selection.h"
#include "platform/shell/invoke.h"

namespace client::auth {

// The command's request: an object of exactly these three keys, or the array of their values in
// this order.
struct AuthInstallRequest {
  std::uint32_t auth_epoch = 0;
  std::string token;
  std::string expected_subject;
};
common::Expected<AuthInstallRequest, common::JsonError> read_auth_install_request(
    const common::JsonValue& v);

// The strict address rule of a verified identity: at most 320 ASCII bytes, one at sign, a local
// part of letters, digits and ' + - . _ not ending in ' or ., no leading or doubled full stop,
// and a domain of at least two labels whose last is two or more letters.
bool is_valid_email(std::string_view text);

// Whether a content type names JSON: "application/json" or any "application/...+json", in any
// ASCII letter case, parameters ignored. No content type is not JSON.
bool is_json_content_type(std::optional<std::string_view> content_type);

// What every subject starts with: the user id follows.
inline constexpr std::string_view kSubjectPrefix = "marlect:";

// The identity a session answer vouches for; "auth_invalid_response" when the answer is not a
// session of a user (see the rules in the definition).
common::Expected<AuthIdentity> parse_session_identity(std::string_view body);

// The identity as the page reads it: subject, displayName, email (only when there is one),
// provider.
nlohmann::ordered_json auth_identity_json(const AuthIdentity& identity);

// The command's steps once the services are known to be ready: the token's syntax and the
// expected subject's form before anything is registered or sent, then an internal pending
// operation, the session check with the state's install deadline, and the install step, which
// only the installation begun last can pass. Any failure leaves the sign-in state as it was.
kit::Task<common::Expected<AuthIdentity>> auth_install_impl(
    std::shared_ptr<AuthState> state, AuthInstallRequest request,
    network::ProxySelection& selection = network::global_proxy_selection());

// The command: "auth_transport_unavailable" with the services failed, else the installed
// identity or the code.
kit::Task<platform::shell::Reply> auth_install(AuthInstallRequest request,
                                               std::shared_ptr<NativeServices> services);

}  // namespace client::auth
