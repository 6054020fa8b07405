// Readers of the shared request records.
#include "avatar_backend_api/request_records.h"

#include <array>

namespace client::avatar {

common::Expected<RequestKey, common::JsonError> read_request_key(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"requestId"}, {"authEpoch"}}};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  auto request_id = record->string("requestId");
  if (!request_id) {
    return common::fail(std::move(request_id.error()));
  }
  auto epoch = record->integer<std::uint32_t>("authEpoch");
  if (!epoch) {
    return common::fail(std::move(epoch.error()));
  }
  return RequestKey{std::move(*request_id), *epoch};
}

std::string_view visibility_text(Visibility v) {
  return v == Visibility::visible ? "visible" : "hidden";
}

common::Expected<Visibility, common::JsonError> read_visibility(const common::JsonValue& v,
                                                                std::string_view what) {
  auto text = common::read_string(v, what);
  if (!text) {
    return common::fail(std::move(text.error()));
  }
  if (*text == "visible") {
    return Visibility::visible;
  }
  if (*text == "hidden") {
    return Visibility::hidden;
  }
  return common::fail(common::json_error(common::JsonRefusal::invalid_value,
                                         std::string(what) + " must be \"visible\" or \"hidden\""));
}

}  // namespace client::avatar
