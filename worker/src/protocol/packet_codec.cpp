// The ANI2 header and payload rules, and the whole-frame parser and encoder built on them.
#include "protocol/packet_codec.h"

#include <cstring>

#include "protocol/finite_values.h"

namespace morvek {
namespace {

// Sample offset, sample rate, channels, frame count and values per frame all 0.
bool zero_fields(const WorkerFrameHeader& h) {
  return h.sample_offset == 0 && h.sample_rate == 0 && h.channels == 0 && h.frame_count == 0 &&
         h.values_per_frame == 0;
}

// Each packet kind's own header rules. Text kinds need a bounded payload and zero numeric fields.
// PCM needs one channel, one value per frame, a sample rate inside the accepted range and a
// payload of exactly 4 bytes per frame, multiplied in 64 bits so it cannot wrap. For example, a
// frame_count of 1000 needs a payload_length of 4000. Pose, history and tail kinds need their
// fixed lengths and counts.
bool kind_rules_hold(const WorkerFrameHeader& h) {
  switch (static_cast<PacketKind>(h.kind)) {
    case PacketKind::kControlRequest:
    case PacketKind::kOkReply:
    case PacketKind::kErrorReply:
      return h.payload_length <= kMaxTextPayloadLength && zero_fields(h);
    case PacketKind::kPcm:
      return h.channels == 1 && h.values_per_frame == 1 && h.sample_rate >= kMinPcmSampleRate &&
             h.sample_rate <= kMaxPcmSampleRate && h.frame_count <= kMaxPcmFrameCount &&
             static_cast<std::uint64_t>(h.payload_length) ==
                 4 * static_cast<std::uint64_t>(h.frame_count);
    case PacketKind::kPoseFrames:
      return h.payload_length == kPosePayloadLength && h.frame_count == kPoseFrameCount &&
             h.values_per_frame == kPoseValuesPerFrame && h.sample_rate == kPoseSampleRate &&
             h.channels == 0;
    // Unlike zero_fields, this leaves sample_offset unchecked, so an end-of-stream header may
    // carry any offset, but never a payload.
    case PacketKind::kEndOfStream:
      return h.payload_length == 0 && h.sample_rate == 0 && h.channels == 0 && h.frame_count == 0 &&
             h.values_per_frame == 0;
    case PacketKind::kHistory:
      return h.payload_length == kHistoryPayloadLength && zero_fields(h);
    case PacketKind::kTailRequest:
      return h.payload_length == kTailRequestPayloadLength && h.sample_offset == 0 &&
             h.sample_rate == 0 && h.channels == 0 && h.frame_count == kTailSourceFrameCount &&
             h.values_per_frame == kBodyValuesPerFrame;
    case PacketKind::kTailFrames:
      return h.payload_length == kTailFramesPayloadLength && h.sample_offset == 0 &&
             h.sample_rate == 0 && h.channels == 0 && h.frame_count == kTailFrameCount &&
             h.values_per_frame == kBodyValuesPerFrame;
  }
  // A kind that names no enumerator reaches this line and is refused.
  return false;
}

bool is_text_kind(std::uint16_t kind) {
  return kind == to_wire(PacketKind::kControlRequest) || kind == to_wire(PacketKind::kOkReply) ||
         kind == to_wire(PacketKind::kErrorReply);
}

bool is_continuation(std::uint8_t b) {
  return b >= 0x80 && b <= 0xBF;
}

}  // namespace

MaybeError validate_frame_header(const WorkerFrameHeader& h) {
  // The version is checked first, so a frame of another version reports kUnsupportedVersion even
  // when its other fields are also wrong.
  if (h.version != kFrameVersion) {
    return Error::kUnsupportedVersion;
  }
  // These are the rules shared by all kinds; a kind outside the wire range is refused here, before
  // kind_rules_hold casts it.
  if (h.header_length != kFrameHeaderSize || h.payload_length > kMaxPayloadLength ||
      h.kind < to_wire(PacketKind::kControlRequest) || h.kind > to_wire(PacketKind::kTailFrames) ||
      h.reserved != 0) {
    return Error::kInvalidPacket;
  }
  if (!kind_rules_hold(h)) {
    return Error::kInvalidPacket;
  }
  return std::nullopt;
}

MaybeError validate_frame_header(const Packet& packet) {
  return validate_frame_header(packet.header);
}

MaybeError validate_packet(const Packet& packet) {
  if (MaybeError error = validate_frame_header(packet.header)) {
    return error;
  }
  // A packet built in memory can hold a payload whose size differs from its header's
  // payload_length; the header's value alone is not trusted.
  if (packet.payload.size() != packet.header.payload_length) {
    return Error::kInvalidPacket;
  }
  // Text kinds must be UTF-8, and every other kind is read as little-endian floats. An empty
  // payload, as end of stream has, passes both checks.
  const bool payload_ok = is_text_kind(packet.header.kind) ? is_well_formed_utf8(packet.payload)
                                                           : are_finite_floats(packet.payload);
  if (!payload_ok) {
    return Error::kInvalidPacket;
  }
  return std::nullopt;
}

common::Expected<WorkerFrameHeader, Error> parse_frame_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kFrameHeaderSize) {
    return common::fail(Error::kInvalidPacket);
  }
  // The size was checked just above, so a fixed-extent span of the header size is exact.
  const std::span<const std::uint8_t, kFrameHeaderSize> header_bytes(bytes.data(),
                                                                     kFrameHeaderSize);
  if (!has_frame_magic(header_bytes)) {
    return common::fail(Error::kInvalidPacket);
  }
  WorkerFrameHeader header = read_frame_header_fields(header_bytes);
  if (MaybeError error = validate_frame_header(header)) {
    return common::fail(*error);
  }
  return header;
}

common::Expected<Packet, Error> parse_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kFrameHeaderSize) {
    return common::fail(Error::kInvalidPacket);
  }
  auto header = parse_frame_header(frame.first(kFrameHeaderSize));
  if (!header) {
    return common::fail(header.error());
  }
  // The frame must hold exactly the header and the stated payload; extra or missing bytes are
  // refused. The subtraction cannot underflow because of the size check at the top.
  if (frame.size() - kFrameHeaderSize != header->payload_length) {
    return common::fail(Error::kInvalidPacket);
  }
  // The payload is copied into the packet's own vector, then checked by the same rules the stream
  // decoder applies.
  Packet packet{*header, std::vector<std::uint8_t>(frame.begin() + kFrameHeaderSize, frame.end())};
  if (MaybeError error = validate_packet(packet)) {
    return common::fail(*error);
  }
  return packet;
}

common::Expected<std::vector<std::uint8_t>, Error> encode_frame(const Packet& packet) {
  auto header = encode_frame_header(packet);
  if (!header) {
    return common::fail(header.error());
  }
  std::vector<std::uint8_t> bytes(kFrameHeaderSize + packet.payload.size());
  std::memcpy(bytes.data(), header->data(), kFrameHeaderSize);
  // An empty payload may have no data pointer, so memcpy is skipped rather than given one.
  if (!packet.payload.empty()) {
    std::memcpy(bytes.data() + kFrameHeaderSize, packet.payload.data(), packet.payload.size());
  }
  return bytes;
}

common::Expected<std::array<std::uint8_t, kFrameHeaderSize>, Error> encode_frame_header(
    const Packet& packet) {
  // The whole packet, payload included, is validated even though only the header is written, so
  // neither encoder emits a frame that parse_frame would refuse.
  if (MaybeError error = validate_packet(packet)) {
    return common::fail(*error);
  }
  std::array<std::uint8_t, kFrameHeaderSize> bytes;
  write_frame_header_fields(bytes, packet.header);
  return bytes;
}

bool is_well_formed_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start an overlong two-byte
    // form. Longer overlong forms are caught by the minimum below: E0 80 80 decodes to 0, under
    // 0x800.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      value = lead & 0x1Fu;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      value = lead & 0x0Fu;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      value = lead & 0x07u;
      minimum = 0x10000;
    } else {
      return false;  // a stray continuation byte, 0xC0/0xC1 or 0xF5 and above
    }
    // This counts the bytes after the lead without adding to i. For example, input ending in E2 82
    // leaves 1 byte after the lead where 2 are needed, so it is refused.
    if (n - i - 1 < extra) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t b = bytes[i + k];
      if (!is_continuation(b)) {
        return false;
      }
      value = (value << 6) | (b & 0x3Fu);
    }
    // For example, F4 90 80 80 decodes to 0x110000, above the limit, and ED A0 80 decodes to the
    // surrogate 0xD800; both are refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += 1 + extra;
  }
  return true;
}

// A payload whose size is not a multiple of 4 fails here too.
bool are_finite_floats(std::span<const std::uint8_t> bytes) {
  return all_finite_le(bytes);
}

}  // namespace morvek
