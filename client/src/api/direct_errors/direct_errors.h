// Refused direct-session starts: which failed answers may carry a FixedFailure, and the codes its
// "error" text selects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace client::api {

// The most a refusal body may hold; a longer one is not read.
inline constexpr std::size_t kFixedFailureLimit = 2048;

// True for exactly "POST" with 403, 409, 429 or 503 on the start route
// /api/agents/agent_(32 lower-case hex digits)/direct-sessions.
bool is_direct_error_candidate(std::string_view path, std::string_view method,
                               std::uint16_t status);

// The code of a refused start, or none: a body over kFixedFailureLimit, one that is no
// FixedFailure, or a (status, "error") pair outside the eight known ones. A FixedFailure is an
// object with exactly one member "error" holding text, or an array of exactly one text, with only
// JSON white space around it; read strictly, so a repeated "error" makes it unusable.
std::optional<common::Code> map_direct_error(std::uint16_t status, std::string_view body);

}  // namespace client::api
