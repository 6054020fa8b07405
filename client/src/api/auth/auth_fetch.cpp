// Reading and checking the page's sign-in calls, and carrying them to the sign-in service.
#include "api/auth/auth_fetch.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/text_units.h"
#include "common/white_space.h"
#include "credentials/bearer_token.h"
#include "native_api/replies.h"

namespace client::auth {

namespace {

using common::JsonField;
using common::JsonRecord;
using common::JsonValue;

// One body record, opened from the body text with the strict reader: exactly the record's keys,
// none repeated, no array form. The body is forwarded byte for byte, so an array that passed here
// would reach a service that expects an object.
std::optional<JsonRecord> open_body(const JsonValue& body, std::span<const JsonField> fields) {
  // A record that will not open, because of a missing, extra or repeated key, makes the whole body
  // fail its rules.
  auto record = JsonRecord::open(body, fields, common::JsonArrayForm::refused);
  if (!record) {
    return std::nullopt;
  }
  return std::move(*record);
}

// A key that is present but not a string gives nullopt, and every caller treats that as a broken
// body.
std::optional<std::string> text_of(const JsonRecord& record, std::string_view key) {
  auto text = record.string(key);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// rememberMe must be true: a false value fails the body just as a non-boolean value does.
bool remembered(const JsonRecord& record) {
  auto remember = record.boolean("rememberMe");
  return remember && *remember;
}

// The count is in UTF-16 code units, not bytes: a name of 128 copies of "é" is 256 bytes but 128
// units, so it still passes a 128 limit.
bool units_within(std::string_view text, std::size_t least, std::size_t most) {
  const std::size_t units = common::utf16_len(text);
  return units >= least && units <= most;
}

// Exactly six ASCII digits: "012345" passes, while "12345" and "12345a" fail.
bool is_otp(std::string_view text) {
  return text.size() == 6 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the decoded body is the operation's record and keeps its rules.
bool body_keeps_rules(AuthOp op, const JsonValue& body) {
  switch (op) {
    // The username is trimmed before it is counted, so a name of only spaces counts 0 units and
    // fails. The password is counted untrimmed, so its surrounding spaces are part of it.
    case AuthOp::username: {
      static constexpr std::array<JsonField, 3> kFields{
          {{"username"}, {"password"}, {"rememberMe"}}};
      const auto record = open_body(body, kFields);
      if (!record) {
        return false;
      }
      const auto username = text_of(*record, "username");
      const auto password = text_of(*record, "password");
      return username && password && remembered(*record) &&
             units_within(common::trim_whitespace(*username), 1, 128) &&
             units_within(*password, 1, 512);
    }
    // The email is held only to the loose rule. The password has the same 1 to 512 range as the
    // username sign-in.
    case AuthOp::email: {
      static constexpr std::array<JsonField, 3> kFields{{{"email"}, {"password"}, {"rememberMe"}}};
      const auto record = open_body(body, kFields);
      if (!record) {
        return false;
      }
      const auto email = text_of(*record, "email");
      const auto password = text_of(*record, "password");
      return email && password && remembered(*record) && looks_like_email(*email) &&
             units_within(*password, 1, 512);
    }
    // Sign-up has no rememberMe and a tighter password range of 8 to 128 units, so a 7-unit
    // password fails here before anything is sent.
    case AuthOp::signup: {
      static constexpr std::array<JsonField, 3> kFields{{{"name"}, {"email"}, {"password"}}};
      const auto record = open_body(body, kFields);
      if (!record) {
        return false;
      }
      const auto name = text_of(*record, "name");
      const auto email = text_of(*record, "email");
      const auto password = text_of(*record, "password");
      return name && email && password && looks_like_email(*email) &&
             units_within(common::trim_white_space(*name), 1, 128) &&
             units_within(*password, 8, 128);
    }
    // The type must be exactly "email-verification", with letter case and spacing included.
    case AuthOp::sendotp: {
      static constexpr std::array<JsonField, 2> kFields{{{"email"}, {"type"}}};
      const auto record = open_body(body, kFields);
      if (!record) {
        return false;
      }
      const auto email = text_of(*record, "email");
      const auto type = text_of(*record, "type");
      return email && type && looks_like_email(*email) && *type == "email-verification";
    }
    case AuthOp::verifyotp: {
      static constexpr std::array<JsonField, 2> kFields{{{"email"}, {"otp"}}};
      const auto record = open_body(body, kFields);
      if (!record) {
        return false;
      }
      const auto email = text_of(*record, "email");
      const auto otp = text_of(*record, "otp");
      return email && otp && looks_like_email(*email) && is_otp(*otp);
    }
    // Logout takes the empty object {} as its body; any key, or a non-object such as [] or null,
    // fails.
    case AuthOp::logout: {
      const JsonValue::Object* members = body.as_object();
      return members != nullptr && members->empty();
    }
    // validate_auth_body refuses a session body before it would get here, so this case only
    // answers false.
    case AuthOp::session:
      break;
  }
  return false;
}

// The body decoded with the strict reader (one value, only JSON white space around it, at most
// kMaxJsonDepth levels, no repeated key) and held to the operation's record.
bool body_passes(AuthOp op, std::string_view text) {
  // A parse failure and a rule failure both give false; validate_auth_body decides which code that
  // becomes.
  const auto body = common::parse_json(text);
  return body && body_keeps_rules(op, *body);
}

// A bearer that is present but malformed counts as none, so session and logout are refused rather
// than sent with it.
bool has_bearer(const AuthHttpRequest& request) {
  return request.bearer && credentials::is_valid_bearer_token(*request.bearer);
}

}  // namespace

// The size limit is in bytes, unlike the unit counts above. "a@b" passes, "a @b" fails, and "@"
// alone passes, since nothing is required on either side of the sign.
bool looks_like_email(std::string_view text) {
  return text.size() <= 320 && text.find('@') != std::string_view::npos &&
         common::find_white_space(text).at == std::string_view::npos;
}

common::Expected<common::Uuid> validate_auth_body(const AuthHttpRequest& request) {
  // The cheap checks come first: version and size are checked before the id parse and the body
  // decode, so a body of 4097 bytes is refused without being parsed.
  if (request.schema_version != 1) {
    return common::fail(kAuthRequestRejected);
  }
  if (request.body_json && request.body_json->size() > kAuthFetchBodyLimit) {
    return common::fail(kAuthRequestRejected);
  }
  const std::optional<common::Uuid> id = common::parse_request_id(request.request_id);
  if (!id) {
    return common::fail(kAuthRequestRejected);
  }
  switch (request.op) {
    case AuthOp::session:
      // A session request needs a valid bearer and no body at all; even an empty-object body is
      // refused.
      if (!has_bearer(request) || request.body_json) {
        return common::fail(kAuthRequestRejected);
      }
      return *id;
    case AuthOp::logout:
      // Logout needs both a valid bearer and the body {}.
      if (!has_bearer(request) || !request.body_json ||
          !body_passes(request.op, *request.body_json)) {
        return common::fail(kAuthRequestRejected);
      }
      return *id;
    case AuthOp::username:
      // A username sign-in must carry no bearer, valid or not. That is a plain rejection, while
      // only a body failure here becomes auth_invalid_credentials.
      if (request.bearer || !request.body_json) {
        return common::fail(kAuthRequestRejected);
      }
      if (!body_passes(request.op, *request.body_json)) {
        return common::fail(kAuthInvalidCredentials);
      }
      return *id;
    case AuthOp::email:
    case AuthOp::signup:
    case AuthOp::sendotp:
    case AuthOp::verifyotp:
      // The other operations that carry no sign-in refuse any bearer and need a body that passes.
      if (request.bearer || !request.body_json || !body_passes(request.op, *request.body_json)) {
        return common::fail(kAuthRequestRejected);
      }
      return *id;
  }
  // Reached only for an op value outside the enum's named cases.
  return common::fail(kAuthRequestRejected);
}

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<AuthHttpResult> auth_fetch_impl(std::shared_ptr<AuthState> state, AuthHttpRequest request,
                                          network::ProxySelection& selection) {
  // Validation runs before anything is registered, so a refused request leaves no pending
  // operation and opens no connection.
  const common::Expected<common::Uuid> id = validate_auth_body(request);
  if (!id) {
    co_return common::fail(id.error());
  }
  common::Expected<OperationGuard> operation = begin_auth_operation(state, request.auth_epoch, *id);
  if (!operation) {
    co_return common::fail(operation.error());
  }
  // The exchange watches the operation's cancel signal, so an auth_cancel naming this request id
  // ends it with auth_cancelled. It is bounded by fetch_deadline.
  kit::Task<AuthHttpResult> exchanging =
      auth_request(request.op, std::move(request.body_json), std::move(request.bearer),
                   operation->cancelled(), state->fetch_deadline(), state, selection);
  AuthHttpResult answer = co_await std::move(exchanging);
  // A failed exchange is returned without the finish step.
  if (!answer) {
    co_return answer;
  }
  {
    // The state lock is taken only after the exchange has ended; it is never held across an await.
    auto guard = state->lock_state().lock();
    if (guard.poisoned()) {
      co_return common::fail(kAuthTransportUnavailable);
    }
    // An answer whose operation was withdrawn meanwhile is discarded, token and all.
    if (auto finished = finish_auth_operation(*guard, request.auth_epoch, operation->key());
        !finished) {
      co_return common::fail(finished.error());
    }
  }
  co_return answer;
}

kit::Task<platform::shell::Reply> auth_fetch(AuthHttpRequest request,
                                             std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return native_api::reject_code(kAuthTransportUnavailable);
  }
  std::shared_ptr<AuthState> state = services->clients()->auth_state;
  // Relies on the default argument, so the process-wide proxy selection is used.
  kit::Task<AuthHttpResult> fetching = auth_fetch_impl(std::move(state), std::move(request));
  const AuthHttpResult answer = co_await std::move(fetching);
  if (!answer) {
    co_return native_api::reject_code(answer.error());
  }
  // An answer can still fail to be written; that failure becomes its own reject code, and no
  // partial reply is sent.
  common::Expected<std::string> written = serialize_auth_http_response(*answer);
  if (!written) {
    co_return native_api::reject_code(written.error());
  }
  co_return platform::shell::Reply::value(std::move(*written));
}

#pragma GCC diagnostic pop

}  // namespace client::auth
