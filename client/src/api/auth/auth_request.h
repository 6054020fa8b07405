// auth_request: one HTTP exchange with the sign-in service per operation, raced against the
// operation's cancel signal and a deadline, its answer read under fixed limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/auth_state.h"
#include "common/error.h"
#include "common/parsed_url.h"
#include "kit/asio.h"
#include "kit/cancel_signal.h"
#include "network/http/http_response.h"
#include "network/policy/proxy_selection.h"

namespace client::auth {

// The sign-in operations; the ordinal is the declaration order.
enum class AuthOp : std::uint8_t { username, email, signup, sendotp, verifyotp, session, logout };

// The method and the route under the sign-in service's origin of each operation.
struct AuthRoute {
  std::string_view method;
  std::string_view path;
};
AuthRoute auth_route(AuthOp op);

// The most body an answer may carry, and the most a header value that is read may hold.
inline constexpr std::size_t kAuthBodyLimit = 16384;
inline constexpr std::size_t kAuthHeaderValueLimit = 8192;

// A checked answer of the sign-in service. The service's own refusals (4xx, 5xx) are answers
// too: the caller decides what they mean.
struct AuthHttpResponse {
  std::uint8_t schema_version = 1;
  std::uint16_t status = 0;  // 200 to 299 or 400 to 599
  std::optional<std::string> content_type;
  std::optional<std::string> set_auth_token;  // absent also when the service sent it empty
  std::string body_text;                      // UTF-8, at most kAuthBodyLimit bytes
};

using AuthHttpResult = common::Expected<AuthHttpResponse>;

// One exchange for `op` with the sign-in service at the state's base URL. `body` is sent
// unchanged as JSON and `bearer` as the Authorization; the caller has checked both. The cancel
// signal is examined first, before anything is sent (a signal raised before the call sends
// nothing and opens no connection) and at every wake-up after, so a cancel that comes with the
// answer wins: "auth_cancelled". The deadline (now + duration, taken once) passing first is
// "auth_timeout". The exchange runs as a child task that is dropped when it loses, closing its
// connection; it holds the state and its client for as long as it runs, so the selection is all
// the caller must keep alive (the program's one lives for good).
//
// Other failures: "auth_request_rejected" (the route does not resolve against the base URL),
// and those of auth_http_exchange. Nothing of the sign-in state changes, except that a client
// may join its list.
kit::Task<AuthHttpResult> auth_request(
    AuthOp op, std::optional<std::string> body, std::optional<std::string> bearer,
    kit::CancelToken& cancel, std::chrono::steady_clock::duration duration,
    std::shared_ptr<AuthState> state,
    network::ProxySelection& selection = network::global_proxy_selection());

// The exchange proper, in this order: the route of the URL ("auth_transport_unavailable" when
// none can be established); the state's cached client of that route (built on a miss;
// "auth_transport_unavailable" when building fails or the list's lock is poisoned); the request
// with Accept, the JSON body with its Content-Type, the bearer, and `duration` as its own
// time-out; a failure before the answer is "auth_timeout" when a time limit ended it and
// "auth_transport_unavailable" otherwise. Then the answer: a 3xx is "auth_request_rejected";
// a status below 200 or above 599, a content-type or set-auth-token read_single_header refuses,
// a non-empty set-auth-token that is no bearer token, a body over kAuthBodyLimit (declared or
// received) or one that is not UTF-8 are "auth_invalid_response"; for `session` a token other
// than the bearer is "auth_token_rotation_unverified". A body cut short maps as a send failure.
kit::Task<AuthHttpResult> auth_http_exchange(common::ParsedUrl url, std::string method, AuthOp op,
                                             std::optional<std::string> body,
                                             std::optional<std::string> bearer,
                                             std::chrono::steady_clock::duration duration,
                                             std::shared_ptr<AuthState> state,
                                             network::ProxySelection& selection);

// The single value of a header (names compared without regard to ASCII case): absent when there
// is none; "auth_invalid_response" when the name repeats, the value is longer than
// kAuthHeaderValueLimit, or it holds a byte other than TAB and 0x20 to 0x7E.
common::Expected<std::optional<std::string>> read_single_header(
    const network::HttpResponse& response, std::string_view name);

// The response as one compact JSON object, keys in the order schemaVersion, status, contentType,
// setAuthToken, bodyText. A text that is not UTF-8 (which no checked answer holds) is
// "auth_invalid_response".
common::Expected<std::string> serialize_auth_http_response(const AuthHttpResponse& response);

}  // namespace client::auth
