// The command layer's rejection texts for a JSON argument that cannot be taken from an invoke.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The payload has no member under the argument's key.
std::string missing_argument_text(std::string_view command, std::string_view key);

// The invoke carried a raw byte body where the argument's JSON value was expected.
std::string bytes_payload_argument_text(std::string_view command, std::string_view key);

// The argument's value was refused by its reader; reader_message is the JsonError's message.
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reader_message);

}  // namespace common
