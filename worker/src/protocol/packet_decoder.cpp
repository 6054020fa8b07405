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
      header_ = *header;
      header_parsed_ = true;
      payload_.reserve(header_.payload_length);
    } else {
      // The payload size was checked with the header, so the buffer never grows past one frame.
      const std::size_t take =
          std::min<std::size_t>(input.size(), header_.payload_length - payload_.size());
      payload_.insert(payload_.end(), input.begin(), input.begin() + take);
      input = input.subspan(take);
    }
    if (header_parsed_ && payload_.size() == header_.payload_length) {
      Packet packet{header_, std::move(payload_)};
      payload_ = {};
      header_fill_ = 0;
      header_parsed_ = false;
      if (MaybeError error = validate_packet(packet)) {
        failure_ = error;
        return failure_;
      }
      // The decoder is back at a frame boundary before the handler runs, so a handler that throws
      // leaves it consistent.
      on_packet(std::move(packet));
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
