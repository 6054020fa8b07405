// Reading the service API commands' request records, apart from the commands themselves, so that
// the readers build on their own (the command arguments' fuzz target compiles just them).
#include <array>

#include "api/business/api_request.h"
#include "api/business/service_api_client.h"
#include "api/request_envelope.h"

namespace client::api {

common::Expected<ApiRequest, common::JsonError> parse_api_request(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 6> kFields{
      {{"schemaVersion"}, {"requestId"}, {"authEpoch"}, {"method"}, {"path"}, {"bodyJson"}}};
  return read_record<ApiRequest>(v, kFields, [](const common::JsonRecord& record, ApiRequest& r) {
    return read_request_envelope(record, r)
        .and_then([&] { return read_field(record.string("method"), r.method); })
        .and_then([&] { return read_field(record.string("path"), r.path); })
        .and_then([&] { return read_field(record.nullable_string("bodyJson"), r.body_json); });
  });
}

common::Expected<ApiCancel, common::JsonError> read_api_cancel(const common::JsonValue& v) {
  return read_request_key_record<ApiCancel>(v, common::JsonArrayForm::accepted);
}

}  // namespace client::api

namespace client::native_api {

common::Expected<api::ApiRequest, common::JsonError> read_arg(const common::JsonValue& v,
                                                              std::string_view,
                                                              ArgType<api::ApiRequest>) {
  return api::parse_api_request(v);
}

}  // namespace client::native_api
