// Request records shared beyond the avatar backend: RequestKey and Visibility.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"

namespace client::avatar {

// {requestId, authEpoch}: the key of a voice session, a text stream or a backend voice request.
// Read strictly; the values are checked by whoever takes the key.
struct RequestKey {
  std::string request_id;
  std::uint32_t auth_epoch = 0;
};
common::Expected<RequestKey, common::JsonError> read_request_key(const common::JsonValue& v);

enum class Visibility : std::uint8_t { visible, hidden };
std::string_view visibility_text(Visibility v);
// Only the strings "visible" and "hidden".
common::Expected<Visibility, common::JsonError> read_visibility(const common::JsonValue& v,
                                                                std::string_view what);

}  // namespace client::avatar
