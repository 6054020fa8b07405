// Readers of the shared request records.
#include "avatar_backend_api/request_records.h"

#include "api/request_envelope.h"

namespace client::avatar {

common::Expected<RequestKey, common::JsonError> read_request_key(const common::JsonValue& v) {
  // The key is also accepted as an array of its values in field order, such as ["<id>", 3], as
  // well as the object form.
  return api::read_request_key_record<RequestKey>(v, common::JsonArrayForm::accepted);
}

std::string_view visibility_text(Visibility v) {
  // Every value other than visible yields "hidden".
  return v == Visibility::visible ? "visible" : "hidden";
}

common::Expected<Visibility, common::JsonError> read_visibility(const common::JsonValue& v,
                                                                std::string_view what) {
  auto text = common::read_string(v, what);
  if (!text) {
    return common::fail(std::move(text.error()));
  }
  // The match is exact and case-sensitive: "Visible" falls through to the invalid_value refusal,
  // whose message names `what`.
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
