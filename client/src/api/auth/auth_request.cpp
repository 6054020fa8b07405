// The sign-in HTTP exchange and the checks of its answer.
#include "api/auth/auth_request.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/text_units.h"
#include "credentials/bearer_token.h"
#include "kit/ordered_wait.h"
#include "network/http/capped_body.h"
#include "network/http/http_client.h"

namespace client::auth {

namespace {

// Only a timeout becomes auth_timeout; every other transport error is auth_transport_unavailable.
common::Code send_failure(const network::HttpError& error) {
  return error.timed_out() ? kAuthTimeout : kAuthTransportUnavailable;
}

// Tab plus space through tilde: any control byte, or any byte above 0x7E such as UTF-8 text,
// fails.
bool is_header_value_byte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

}  // namespace

AuthRoute auth_route(AuthOp op) {
  switch (op) {
    case AuthOp::username:
      return {"POST", "/api/auth/sign-in/username"};
    case AuthOp::email:
      return {"POST", "/api/auth/sign-in/email"};
    case AuthOp::signup:
      return {"POST", "/api/auth/sign-up/email"};
    case AuthOp::sendotp:
      return {"POST", "/api/auth/email-otp/send-verification-otp"};
    case AuthOp::verifyotp:
      return {"POST", "/api/auth/email-otp/verify-email"};
    case AuthOp::session:
      return {"GET", "/api/auth/get-session"};
    case AuthOp::logout:
      return {"POST", "/api/auth/sign-out"};
  }
  // Reached only for an op value outside the enum's named cases.
  return {"POST", "/api/auth/sign-out"};
}

common::Expected<std::optional<std::string>> read_single_header(
    const network::HttpResponse& response, std::string_view name) {
  // An absent header is a success holding an empty optional.
  const std::vector<std::string_view> values = response.header_values(name);
  if (values.empty()) {
    return std::optional<std::string>();
  }
  // A repeated header, one longer than kAuthHeaderValueLimit, or one with a disallowed byte makes
  // the whole answer invalid, not just that header.
  if (values.size() > 1 || values.front().size() > kAuthHeaderValueLimit ||
      !std::all_of(values.front().begin(), values.front().end(),
                   [](char c) { return is_header_value_byte(static_cast<unsigned char>(c)); })) {
    return common::fail(kAuthInvalidResponse);
  }
  return std::optional<std::string>(values.front());
}

common::Expected<std::string> serialize_auth_http_response(const AuthHttpResponse& response) {
  // Absent optionals become JSON null, so all five keys are always written.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = response.schema_version;
  out["status"] = response.status;
  out["contentType"] = text_or_null(response.content_type);
  out["setAuthToken"] = text_or_null(response.set_auth_token);
  out["bodyText"] = response.body_text;
  // A writer failure is reported as auth_invalid_response.
  common::Expected<std::string, common::JsonError> written = common::write_json(out);
  if (!written) {
    return common::fail(kAuthInvalidResponse);
  }
  return std::move(*written);
}

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<AuthHttpResult> auth_http_exchange(common::ParsedUrl url, std::string method, AuthOp op,
                                             std::optional<std::string> body,
                                             std::optional<std::string> bearer,
                                             std::chrono::steady_clock::duration duration,
                                             std::shared_ptr<AuthState> state,
                                             network::ProxySelection& selection) {
  // The HTTP client is chosen for this URL through the proxy selection, with
  // kAuthTransportUnavailable as the code for its failure.
  kit::Task<common::Expected<network::HttpClient>> choosing = state->clients().client_for_url(
      selection, url, state->client_time_limit(), kAuthTransportUnavailable);
  common::Expected<network::HttpClient> client = co_await std::move(choosing);
  if (!client) {
    co_return common::fail(client.error());
  }

  // The same duration bounds the request itself as well as the outer race in auth_request.
  network::HttpRequest request{std::move(method), std::move(url), {}, std::nullopt, duration};
  request.headers.emplace_back("Accept", "application/json");
  // Content-Type is set only when a body goes out; a session request sends none.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  if (bearer) {
    // The client writes no header into a log or an error.
    request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  }
  kit::Task<common::Expected<network::HttpResponse, network::HttpError>> sending =
      client->send(std::move(request));
  common::Expected<network::HttpResponse, network::HttpError> response =
      co_await std::move(sending);
  if (!response) {
    co_return common::fail(send_failure(response.error()));
  }

  const std::uint16_t status = response->status();
  // Redirects are not followed: any 3xx status is a rejection.
  if (status >= 300 && status <= 399) {
    co_return common::fail(kAuthRequestRejected);
  }
  // Statuses outside 200 to 599 are an invalid answer; 4xx and 5xx pass through for the caller to
  // judge.
  if (status < 200 || status > 599) {
    co_return common::fail(kAuthInvalidResponse);
  }
  common::Expected<std::optional<std::string>> content_type =
      read_single_header(*response, "content-type");
  if (!content_type) {
    co_return common::fail(content_type.error());
  }
  common::Expected<std::optional<std::string>> token =
      read_single_header(*response, "set-auth-token");
  if (!token) {
    co_return common::fail(token.error());
  }
  // An empty set-auth-token counts as absent rather than as an invalid token.
  if (*token && (*token)->empty()) {
    token->reset();
  }
  if (*token && !credentials::is_valid_bearer_token(**token)) {
    co_return common::fail(kAuthInvalidResponse);
  }
  // A session check may only see its own token echoed back: with the bearer "abc", a
  // set-auth-token of "abc" passes and "abd" fails.
  if (op == AuthOp::session && *token && (!bearer || **token != *bearer)) {
    co_return common::fail(kAuthTokenRotationUnverified);
  }

  // The body is read only after every header check has passed, and it is capped at kAuthBodyLimit.
  kit::Task<common::Expected<std::string, network::BodyStop>> reading =
      network::read_capped_body(*response, kAuthBodyLimit);
  common::Expected<std::string, network::BodyStop> text = co_await std::move(reading);
  if (!text) {
    const std::optional<network::HttpError>& read_error = text.error().read_error;
    // A read error keeps its timeout-or-transport mapping; a stop with no read error is an invalid
    // answer.
    co_return common::fail(read_error ? send_failure(*read_error) : kAuthInvalidResponse);
  }
  // The body must be valid UTF-8 because it is passed on as bodyText, a JSON string.
  if (!common::is_valid_utf8(*text)) {
    co_return common::fail(kAuthInvalidResponse);
  }
  // Schema version 1 is the only one this writes.
  co_return AuthHttpResponse{1, status, std::move(*content_type), std::move(*token),
                             std::move(*text)};
}

kit::Task<AuthHttpResult> auth_request(AuthOp op, std::optional<std::string> body,
                                       std::optional<std::string> bearer, kit::CancelToken& cancel,
                                       std::chrono::steady_clock::duration duration,
                                       std::shared_ptr<AuthState> state,
                                       network::ProxySelection& selection) {
  const AuthRoute route = auth_route(op);
  // The route's path is resolved against the state's base URL; a failure here is a rejection, not
  // a transport error.
  common::Expected<common::ParsedUrl, common::UrlError> url = state->base_url().resolve(route.path);
  if (!url) {
    co_return common::fail(kAuthRequestRejected);
  }
  // The deadline is fixed before the cancel check and the spawn, so the time spent choosing a
  // client counts against it.
  const kit::SteadyClock::time_point deadline = kit::SteadyClock::now() + duration;
  // Before anything starts: a cancelled operation sends nothing and opens no connection.
  if (cancel.is_raised()) {
    co_return common::fail(kAuthCancelled);
  }

  const kit::Executor executor = co_await kit::asio::this_coro::executor;
  kit::Task<AuthHttpResult> exchanging =
      auth_http_exchange(std::move(*url), std::string(route.method), op, std::move(body),
                         std::move(bearer), duration, std::move(state), selection);
  // Dropped on every way out but its own win, which cancels it and closes its connection.
  kit::ChildTask<AuthHttpResult> exchange = kit::spawn_child(executor, std::move(exchanging));
  // The winner is the index of the argument that fired: 0 for the cancel signal, 1 for the
  // exchange finishing, 2 for the deadline.
  kit::Task<std::size_t> waiting =
      kit::wait_in_order(kit::raised(cancel), kit::finished(exchange), kit::reached(deadline));
  const std::size_t winner = co_await std::move(waiting);
  if (winner == 0) {
    co_return common::fail(kAuthCancelled);
  }
  if (winner == 2) {
    co_return common::fail(kAuthTimeout);
  }
  kit::ChildTask<AuthHttpResult>::Result result = exchange.take();
  if (!result) {
    // The exchange failed in a way that is no answer (it threw).
    co_return common::fail(kAuthTransportUnavailable);
  }
  co_return std::move(*result);
}

#pragma GCC diagnostic pop

}  // namespace client::auth
