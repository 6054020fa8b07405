// Builds the ok and error replies byte for byte.
#include "protocol/control_reply.h"

namespace morvek {

std::string ok_reply_text(std::string_view op, std::uint32_t context_id) {
  std::string text = "{\"ok\":true,\"op\":\"";
  text.append(op);
  text.append("\",\"contextId\":");
  text.append(std::to_string(context_id));
  text.push_back('}');
  return text;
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
  reply.header.version = kFrameVersion;
  reply.header.kind = to_wire(kind);
  reply.header.header_length = kFrameHeaderSize;
  reply.header.payload_length = static_cast<std::uint32_t>(text.size());
  reply.header.context_id = request.header.context_id;
  reply.header.epoch = request.header.epoch;
  reply.header.sequence = sequence;
  reply.header.request_id = request.header.request_id;
  reply.payload.assign(text.begin(), text.end());
  return reply;
}

}  // namespace morvek
