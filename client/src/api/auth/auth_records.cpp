// Reading the sign-in commands' request records, apart from the commands themselves, so that the
// readers build on their own (the command arguments' fuzz target compiles just them).
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "api/auth/auth_cancel.h"
#include "api/auth/auth_fetch.h"
#include "api/auth/auth_install.h"
#include "api/request_envelope.h"

namespace client::auth {

namespace {

using common::JsonField;
using common::JsonRecord;
using common::JsonValue;

// read_op casts the found name's index to AuthOp, so this order must match the enum's: "session",
// at index 5, becomes AuthOp value 5.
constexpr std::array<std::string_view, 7> kOpNames{"username",  "email",   "signup", "sendotp",
                                                   "verifyotp", "session", "logout"};

common::Expected<AuthOp, common::JsonError> read_op(const JsonRecord& record) {
  // A missing or non-string op is reported with the reader's own error.
  auto name = record.string("op");
  if (!name) {
    return common::fail(std::move(name.error()));
  }
  // The comparison is exact, so "Username" and " email" are refused.
  const auto* found = std::find(kOpNames.begin(), kOpNames.end(), *name);
  if (found == kOpNames.end()) {
    return common::fail(
        common::json_error(common::JsonRefusal::invalid_value, "op: not a sign-in operation"));
  }
  return static_cast<AuthOp>(found - kOpNames.begin());
}

}  // namespace

common::Expected<AuthCancelRequest, common::JsonError> read_auth_cancel_request(
    const JsonValue& v) {
  // Read by the shared request-key reader, with the array form refused.
  return api::read_request_key_record<AuthCancelRequest>(v, common::JsonArrayForm::refused);
}

common::Expected<AuthHttpRequest, common::JsonError> parse_auth_fetch_request(const JsonValue& v) {
  static constexpr std::array<JsonField, 6> kFields{
      {{"schemaVersion"}, {"op"}, {"requestId"}, {"authEpoch"}, {"bodyJson"}, {"bearer"}}};
  // Fields are read in order and the first failure stops the chain, so the error names the
  // earliest bad key.
  return api::read_record<AuthHttpRequest>(
      v, kFields,
      [](const JsonRecord& record, AuthHttpRequest& r) {
        using api::read_field;
        // schemaVersion only has to fit 0 to 255 here; validate_auth_body later requires it to be
        // 1.
        return read_field(record.integer<std::uint8_t>("schemaVersion"), r.schema_version)
            .and_then([&] { return read_field(read_op(record), r.op); })
            .and_then([&] { return read_field(record.string("requestId"), r.request_id); })
            .and_then([&] {
              return read_field(record.integer<std::uint32_t>("authEpoch"), r.auth_epoch);
            })
            .and_then([&] { return read_field(record.nullable_string("bodyJson"), r.body_json); })
            .and_then([&] { return read_field(record.nullable_string("bearer"), r.bearer); });
      },
      common::JsonArrayForm::refused);
}

common::Expected<AuthInstallRequest, common::JsonError> read_auth_install_request(
    const JsonValue& v) {
  static constexpr std::array<JsonField, 3> kFields{
      {{"authEpoch"}, {"token"}, {"expectedSubject"}}};
  // The array form is left to the reader's default, unlike the fetch and cancel requests, which
  // refuse it.
  return api::read_record<AuthInstallRequest>(
      v, kFields, [](const JsonRecord& record, AuthInstallRequest& r) {
        using api::read_field;
        return read_field(record.integer<std::uint32_t>("authEpoch"), r.auth_epoch)
            .and_then([&] { return read_field(record.string("token"), r.token); })
            .and_then(
                [&] { return read_field(record.string("expectedSubject"), r.expected_subject); });
      });
}

}  // namespace client::auth
