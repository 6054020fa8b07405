// The worker's replies: the exact ok and error texts and the header every reply carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ani2_frame.h"
#include "protocol/packet.h"

namespace morvek {

// The op of the ok reply to each data request (control requests use control_op_name).
namespace reply_op {
inline constexpr std::string_view kPcm = "pcm";
inline constexpr std::string_view kEndStream = "end_stream";
inline constexpr std::string_view kInitializeHistory = "initialize_history";
inline constexpr std::string_view kTail = "tail";
}  // namespace reply_op

// {"ok":true,"op":"<op>","contextId":<decimal>}
std::string ok_reply_text(std::string_view op, std::uint32_t context_id);

// The same text appended to `out`, which allocates nothing once `out` has room for it.
void append_ok_reply_text(std::vector<std::uint8_t>& out, std::string_view op,
                          std::uint32_t context_id);

// {"ok":false,"code":"<error name>","retryable":false}
std::string error_reply_text(Error error);

// A reply of the given kind with the text as payload: context id, epoch and request id copied from
// the request, the given sequence, every other field 0.
Packet make_reply_packet(const Packet& request, PacketKind kind, std::uint64_t sequence,
                         std::string_view text);

// Gives `reply` the header of such a reply around the payload it already holds.
void set_reply_header(const Packet& request, PacketKind kind, std::uint64_t sequence,
                      Packet& reply);

}  // namespace morvek
