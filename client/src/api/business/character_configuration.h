// The body rule of a character's configuration route, with the voices each model offers.
#pragma once

#include <string_view>

#include "common/json_reader.h"

namespace client::api {

// The rule of /api/agents/{agent}/configuration/{model}, given the path's model and the method.
// `body` is null when the request has none. GET passes exactly without a body; POST needs a body
// of exactly schemaVersion 1, requestId (a canonical version-4 UUID), expectedRevision (an integer
// 0 to 2^53 - 1), instructions (non-blank, at most 15360 bytes, no U+0000) and voiceId (a voice
// of the model), written back in at most 16384 bytes; every other method fails.
bool validate_configuration_body(const common::JsonValue* body, std::string_view model,
                                 std::string_view method);

}  // namespace client::api
