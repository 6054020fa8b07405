// Argument rejection texts of the command layer.
#include "common/command_arg_text.h"

#include <initializer_list>

namespace common {

namespace {

// Appends the parts in order with no separator; the literals carry their own spaces.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    out.append(p);
  }
  return out;
}

}  // namespace

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return join({"command ", command, " missing required key ", key});
}

std::string bytes_payload_argument_text(std::string_view command, std::string_view key) {
  return join({"command ", command, " expected a value for key ", key,
               " but the IPC call used a bytes payload"});
}

// Example: command "open", key "path" and reader message "m" give "invalid args `path` for command
// `open`: m".
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reader_message) {
  return join({"invalid args `", key, "` for command `", command, "`: ", reader_message});
}

}  // namespace common
