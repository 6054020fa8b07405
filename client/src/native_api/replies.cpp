// Results, failure codes and refusal texts of commands.
#include "native_api/replies.h"

#include "common/json_writer.h"

namespace client::native_api {

namespace {

// Appends the parts in order with no separator between them, so each caller writes its own spaces
// into its literals.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    out.append(p);
  }
  return out;
}

}  // namespace

// The value goes through common::write_json. If writing fails, the page gets a shell refusal that
// carries the writer's message, not one of the client's codes.
Reply resolve_json(const nlohmann::ordered_json& value) {
  auto text = common::write_json(value);
  if (!text) {
    return Reply::refused("the result could not be written as JSON: " + text.error().message);
  }
  return Reply::value(std::move(*text));
}

// The reply text is the four characters null, which the page reads as JSON null.
Reply resolve_null() {
  return Reply::value("null");
}

// The code's text is encoded as a JSON string, so the code probe_too_large is sent as
// "probe_too_large" with its quotes.
Reply reject_code(common::Code code) {
  return Reply::rejected(nlohmann::ordered_json(std::string(code.text())).dump());
}

// For the same code this sends {"code":"probe_too_large"} instead of the bare string.
Reply reject_code_object(common::Code code) {
  nlohmann::ordered_json object;
  object["code"] = std::string(code.text());
  return Reply::rejected(object.dump());
}

// Example: command a and window main give "command a is not allowed for the window labelled main".
std::string not_allowed_text(std::string_view command, std::string_view window) {
  return concat({"command ", command, " is not allowed for the window labelled ", window});
}

std::string unknown_command_text(std::string_view command) {
  return concat({"command ", command, " not found"});
}

std::string state_not_registered_text(std::string_view command, std::string_view key,
                                      std::string_view type_name) {
  return concat({"command ", command, " takes ", key, " from the managed state ", type_name,
                 ", which is not registered"});
}

std::string task_failed_text(std::string_view command) {
  return concat({"command ", command, " ended without a result"});
}

}  // namespace client::native_api
