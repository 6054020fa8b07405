// Control requests (kind 1): the strict JSON subset the worker accepts and the request it yields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/generation_settings.h"

namespace morvek {

enum class ControlOp : std::uint8_t {
  kPing = 0,
  kCreate = 1,
  kConfigure = 2,
  kReset = 3,
  kClose = 4,
};

// The op text of each operation, which is also the op of its ok reply.
std::string_view control_op_name(ControlOp op);

struct ControlRequest {
  ControlOp op = ControlOp::kPing;
  std::string profile_id;       // create only
  std::string binding_id;       // create only
  GenerationSettings settings;  // configure only; otherwise the initial values
};

// Strings in a control request hold at most this many characters after unescaping.
inline constexpr std::size_t kMaxControlStringLength = 64;

// The index of a known key in the order op, profileId, bindingId, bodySteps, faceSteps, bodyStyle,
// faceStyle, seed; -1 for any other text.
int match_control_key(std::string_view key);

// A lower-case canonical UUID of version 4 with the RFC 4122 variant.
bool is_canonical_binding_id(std::string_view text);

// The whole request, or nothing when the payload is outside the accepted grammar, has a repeated,
// unknown, missing or extra key, or a value out of range.
std::optional<ControlRequest> parse_control_request(std::span<const std::uint8_t> payload);

}  // namespace morvek
