// The stream decoder: assemble one frame at a time, check its header before taking its payload.
#include "protocol/packet_decoder.h"

#include <algorithm>
#include <utility>

#include "protocol/packet_codec.h"

namespace morvek {

MaybeError PacketDecoder::feed(std::span<const std::uint8_t> input,
                               const PacketHandler& on_packet) {
  if (failure_) {
    return failure_;
  }
  if (finished_) {
    failure_ = Error::kInvalidPacket;
    return failure_;
  }
  while (!input.empty()) {
    if (!header_parsed_) {
      const std::size_t take = std::min(input.size(), kFrameHeaderSize - header_fill_);
      std::copy_n(input.begin(), take, header_bytes_.begin() + header_fill_);
      header_fill_ += take;
      input = input.subspan(take);
      if (header_fill_ < kFrameHeaderSize) {
        continue;
      }
      auto header = parse_frame_header(header_bytes_);
      if (!header) {
        failure_ = header.error();
        return failure_;
      }
      packet_.header = *header;
      packet_.payload.clear();
      packet_.payload.reserve(packet_.header.payload_length);
      header_parsed_ = true;
    } else {
      // The payload size was checked with the header, so the buffer never grows past one frame.
      std::vector<std::uint8_t>& payload = packet_.payload;
      const std::size_t take =
          std::min<std::size_t>(input.size(), packet_.header.payload_length - payload.size());
      payload.insert(payload.end(), input.begin(), input.begin() + take);
      input = input.subspan(take);
    }
    if (header_parsed_ && packet_.payload.size() == packet_.header.payload_length) {
      header_fill_ = 0;
      header_parsed_ = false;
      if (MaybeError error = validate_packet(packet_)) {
        failure_ = error;
        return failure_;
      }
      // The decoder is back at a frame boundary before the handler runs, so a handler that throws
      // leaves it consistent.
      on_packet(std::move(packet_));
    }
  }
  return std::nullopt;
}

MaybeError PacketDecoder::finish_stream() {
  if (failure_) {
    return failure_;
  }
  if (buffered() > 0 || header_parsed_) {
    failure_ = Error::kInvalidPacket;
    return failure_;
  }
  finished_ = true;
  return std::nullopt;
}

}  // namespace morvek
