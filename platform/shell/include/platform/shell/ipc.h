// Command calls over the application's scheme: what a page's POST becomes, and how an answer goes
// back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/shell/invoke.h"

namespace platform::shell {

// Large enough for every handler's own size limit to be the one that answers (the byte probe
// takes 64 KiB, a bridge request a quarter of a mebibyte); anything larger is refused unread.
inline constexpr std::size_t kMaxCallBody = 1024 * 1024;

// The page names of the shell's event commands, and the names the permission check knows them by.
inline constexpr std::string_view kPageEventListen = "plugin:event|listen";
inline constexpr std::string_view kPageEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kPageEventEmit = "plugin:event|emit";
inline constexpr std::string_view kPageEventEmitTo = "plugin:event|emit_to";
inline constexpr std::string_view kEventListen = "event_listen";
inline constexpr std::string_view kEventUnlisten = "event_unlisten";
inline constexpr std::string_view kEventEmit = "event_emit";
inline constexpr std::string_view kEventEmitTo = "event_emit_to";

// The command name of a call's request path ("/ipc/" and the percent-encoded name). Names are
// ASCII letters, digits and "_", ":", "|", "-", at most 128 bytes; the shell's event commands are
// renamed to their permission names. Empty for any other path.
std::optional<std::string> command_from_path(std::string_view path);

// The call's payload from its content type and body: "application/json" gives the parsed argument
// value (an empty body gives an empty object), "application/octet-stream" the raw bytes.
// Fails with a readable refusal for another content type or a body that is not JSON.
common::Expected<Payload, std::string> payload_from_body(std::string_view content_type,
                                                         std::vector<std::uint8_t> body);

// One answer as the scheme sends it. The page's entry point reads the kind from the header
// "Veltaro-Reply": "value" (JSON body, resolves), "bytes" (raw body, resolves with an array
// buffer), "rejected" (JSON body, rejects with that value) or "refused" (a JSON string, rejects
// with it).
struct WireReply {
  int status = 200;
  std::string kind;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

inline constexpr std::string_view kReplyHeader = "Veltaro-Reply";

WireReply to_wire(const Reply& reply);

// A JSON string literal of text (for refusals).
std::string json_string(std::string_view text);

}  // namespace platform::shell
