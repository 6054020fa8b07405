// Packets and raw frames for the worker's protocol tests: a valid packet of every kind, and frame
// bytes written without any check so that tests can break one rule at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "common/little_endian.h"
#include "protocol/ani2_frame.h"
#include "protocol/packet.h"

namespace morvek::testing {

inline std::vector<std::uint8_t> float_payload(std::span<const float> values) {
  std::vector<std::uint8_t> bytes;
  for (float v : values) {
    common::append_le<float>(bytes, v);
  }
  return bytes;
}

// A packet of the kind that passes every codec rule, with a zero payload of the kind's size
// (a text kind gets the given text, PCM gets frame_count samples).
inline Packet valid_packet(PacketKind kind, std::string_view text = "{}",
                           std::uint32_t frame_count = 4) {
  Packet p;
  WorkerFrameHeader& h = p.header;
  h.version = kFrameVersion;
  h.kind = to_wire(kind);
  h.header_length = kFrameHeaderSize;
  switch (kind) {
    case PacketKind::kControlRequest:
    case PacketKind::kOkReply:
    case PacketKind::kErrorReply:
      p.payload.assign(text.begin(), text.end());
      break;
    case PacketKind::kPcm:
      h.channels = 1;
      h.values_per_frame = 1;
      h.sample_rate = 16000;
      h.frame_count = frame_count;
      p.payload.assign(4 * std::size_t{frame_count}, 0);
      break;
    case PacketKind::kPoseFrames:
      h.frame_count = kPoseFrameCount;
      h.values_per_frame = kPoseValuesPerFrame;
      h.sample_rate = kPoseSampleRate;
      p.payload.assign(kPosePayloadLength, 0);
      break;
    case PacketKind::kEndOfStream:
      break;
    case PacketKind::kHistory:
      p.payload.assign(kHistoryPayloadLength, 0);
      break;
    case PacketKind::kTailRequest:
      h.frame_count = kTailSourceFrameCount;
      h.values_per_frame = kBodyValuesPerFrame;
      p.payload.assign(kTailRequestPayloadLength, 0);
      break;
    case PacketKind::kTailFrames:
      h.frame_count = kTailFrameCount;
      h.values_per_frame = kBodyValuesPerFrame;
      p.payload.assign(kTailFramesPayloadLength, 0);
      break;
  }
  h.payload_length = static_cast<std::uint32_t>(p.payload.size());
  return p;
}

inline Packet control_packet(std::string_view json, std::uint32_t context_id = 0,
                             std::uint32_t epoch = 0, std::uint64_t sequence = 0,
                             std::uint64_t request_id = 0) {
  Packet p = valid_packet(PacketKind::kControlRequest, json);
  p.header.context_id = context_id;
  p.header.epoch = epoch;
  p.header.sequence = sequence;
  p.header.request_id = request_id;
  return p;
}

// The frame's bytes exactly as the fields say, rules or not.
inline std::vector<std::uint8_t> raw_frame(const WorkerFrameHeader& header,
                                           std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> bytes(kFrameHeaderSize + payload.size());
  write_frame_header_fields(
      std::span<std::uint8_t, kFrameHeaderSize>(bytes.data(), kFrameHeaderSize), header);
  if (!payload.empty()) {
    std::memcpy(bytes.data() + kFrameHeaderSize, payload.data(), payload.size());
  }
  return bytes;
}

inline std::vector<std::uint8_t> raw_frame(const Packet& packet) {
  return raw_frame(packet.header, packet.payload);
}

}  // namespace morvek::testing
