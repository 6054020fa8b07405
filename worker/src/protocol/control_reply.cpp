// Builds the ok and error replies byte for byte.
#include "protocol/control_reply.h"

#include <charconv>

namespace morvek {
namespace {

// Builds the ok and error reply texts from constant JSON fragments, and the reply header that
// copies the request's context id, epoch and request id. append_ok_text is a template, so the same
// bytes go into either a std::string or a byte vector.
constexpr std::string_view kOkTextStart = "{\"ok\":true,\"op\":\"";
constexpr std::string_view kOkTextContext = "\",\"contextId\":";

template <class Text>
void append_ok_text(Text& out, std::string_view op, std::uint32_t context_id) {
  // Ten characters hold any 32-bit unsigned value (at most 4294967295), so to_chars cannot run out
  // of room.
  char digits[10];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), context_id);
  out.insert(out.end(), kOkTextStart.begin(), kOkTextStart.end());
  out.insert(out.end(), op.begin(), op.end());
  out.insert(out.end(), kOkTextContext.begin(), kOkTextContext.end());
  out.insert(out.end(), std::begin(digits), written.ptr);
  out.push_back('}');
}

}  // namespace

std::string ok_reply_text(std::string_view op, std::uint32_t context_id) {
  std::string text;
  append_ok_text(text, op, context_id);
  return text;
}

void append_ok_reply_text(std::vector<std::uint8_t>& out, std::string_view op,
                          std::uint32_t context_id) {
  append_ok_text(out, op, context_id);
}

std::string error_reply_text(Error error) {
  std::string text = "{\"ok\":false,\"code\":\"";
  text.append(error_name(error));
  text.append("\",\"retryable\":false}");
  return text;
}

Packet make_reply_packet(const Packet& request, PacketKind kind, std::uint64_t sequence,
                         std::string_view text) {
  Packet reply;
  // The payload is set first because set_reply_header takes the payload length from it.
  reply.payload.assign(text.begin(), text.end());
  set_reply_header(request, kind, sequence, reply);
  return reply;
}

void set_reply_header(const Packet& request, PacketKind kind, std::uint64_t sequence,
                      Packet& reply) {
  // Resetting the whole header zeroes the sample fields, frame count, values per frame and
  // reserved before the copied fields are set.
  reply.header = WorkerFrameHeader{};
  reply.header.version = kFrameVersion;
  reply.header.kind = to_wire(kind);
  reply.header.header_length = kFrameHeaderSize;
  reply.header.payload_length = static_cast<std::uint32_t>(reply.payload.size());
  reply.header.context_id = request.header.context_id;
  reply.header.epoch = request.header.epoch;
  reply.header.sequence = sequence;
  reply.header.request_id = request.header.request_id;
}

}  // namespace morvek
