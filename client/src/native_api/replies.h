// How command results and the shell's own refusals are written back to the page.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "platform/shell/invoke.h"

namespace client::native_api {

using platform::shell::Bytes;
using platform::shell::Reply;

// Success with a JSON value (records are built as ordered_json, members in field order).
Reply resolve_json(const nlohmann::ordered_json& value);
// Success with nothing to return: null.
Reply resolve_null();
// Failure with one code, as a JSON string.
Reply reject_code(common::Code code);
// Failure with an object whose one member `code` holds the code (the updater commands).
Reply reject_code_object(common::Code code);

// The shell's own refusal texts. They name the command (and the key or state where there is
// one) and are never one of the client's codes.
std::string not_allowed_text(std::string_view command, std::string_view window);
std::string unknown_command_text(std::string_view command);
std::string state_not_registered_text(std::string_view command, std::string_view key,
                                      std::string_view type_name);
std::string task_failed_text(std::string_view command);

}  // namespace client::native_api
