// The builders of AnimationResult, PoseBatch and TailResult: exact size reserved once, whole frames
// copied, nothing converted on the way.
#include "animation_pcm/animation_results.h"

#include "common/little_endian.h"
#include "morvek/protocol_codec.h"

namespace client::animation {

namespace {

constexpr common::Code kInvalidPose{"animation_pcm_invalid_pose"};
constexpr common::Code kInvalidTail{"animation_pcm_invalid_tail"};

constexpr std::size_t kFaceSectionBytes = kFramesPerPacket * kFaceFrameBytes;  // 2496
// Both values are also written into the tail header, as the frame count and the values per frame.
constexpr std::uint32_t kTailFrames = 60;
constexpr std::uint32_t kBodyValues = 427;

using Bytes = std::vector<std::uint8_t>;

void append_body_frames(Bytes& out, const PoseFramePacket& packet) {
  // Body frames start right after the 2496-byte face section; 12 x 1708 = 20496 bytes are copied,
  // ending at byte 22992, the end of the payload.
  const std::uint8_t* body = packet.payload.data() + kFaceSectionBytes;
  out.insert(out.end(), body, body + kFramesPerPacket * kBodyFrameBytes);
}

void append_face_frames(Bytes& out, const PoseFramePacket& packet) {
  const std::uint8_t* face = packet.payload.data();
  out.insert(out.end(), face, face + kFaceSectionBytes);
}

}  // namespace

common::Expected<std::vector<std::uint8_t>, common::Code> build_pose_batch(
    std::span<const PoseFramePacket> packets) {
  for (const PoseFramePacket& packet : packets) {
    if (check_pose_frame(packet.payload)) {
      return common::fail(kInvalidPose);
    }
  }
  // The limit is counted in whole packets: 4096 / 12 is 341 under integer division, so 341 packets
  // (4092 frames) pass and 342 fail.
  if (packets.size() > kMaxPoseBatchFrames / kFramesPerPacket) {
    return common::fail(kInvalidPose);
  }
  const auto windows = static_cast<std::uint32_t>(packets.size());
  const std::uint32_t frames = windows * kFramesPerPacket;

  Bytes out;
  // Exact final size, reserved once: 2 packets give 24 frames and 24 + 24 x 1916 = 46008 bytes.
  out.reserve(kPoseBatchHeaderSize + std::size_t{frames} * (kBodyFrameBytes + kFaceFrameBytes));
  common::append_le<std::uint32_t>(out, kPoseBatchMagic);
  common::append_le<std::uint32_t>(out, kResultVersion);
  common::append_le<std::uint32_t>(out, windows);
  common::append_le<std::uint32_t>(out, frames);
  common::append_le<std::uint32_t>(out, kBodyValues);
  common::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(kFaceFrameBytes / 4));
  // Every packet's body frames are written before any face frames, so frame i of the body section
  // and of the face section come from the same packet and slot.
  for (const PoseFramePacket& packet : packets) {
    append_body_frames(out, packet);
  }
  for (const PoseFramePacket& packet : packets) {
    append_face_frames(out, packet);
  }
  return out;
}

common::Expected<std::vector<std::uint8_t>, common::Code> build_tail_result(
    std::span<const float> frames) {
  // With exactly 25620 floats the output is 16 + 25620 x 4 = 102496 bytes, the size reserved
  // below.
  if (frames.size() != kTailResultFloats) {
    return common::fail(kInvalidTail);
  }
  // The same rule as the tail frames read from the worker: finite, unit quaternions in double.
  if (!check_pose_frames(frames, kTailFrames)) {
    return common::fail(kInvalidTail);
  }
  Bytes out;
  out.reserve(kTailResultSize);
  common::append_le<std::uint32_t>(out, kTailResultMagic);
  common::append_le<std::uint32_t>(out, kResultVersion);
  common::append_le<std::uint32_t>(out, kTailFrames);
  common::append_le<std::uint32_t>(out, kBodyValues);
  for (float v : frames) {
    common::append_le<float>(out, v);
  }
  return out;
}

std::vector<std::uint8_t> build_animation_result(std::span<const PoseFramePacket> packets,
                                                 AnimationSourceKind source_kind) {
  // No payload check is made here; the reserve is 12 + windows x 12 x 1708 bytes, so 11 packets
  // give 12 + 132 x 1708 = 225468 bytes.
  const auto windows = static_cast<std::uint32_t>(packets.size());
  Bytes out;
  out.reserve(kAnimationResultHeaderSize + packets.size() * kFramesPerPacket * kBodyFrameBytes);
  common::append_le<std::uint32_t>(out, windows);
  common::append_le<std::uint32_t>(out, windows * kFramesPerPacket);
  common::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(source_kind));
  for (const PoseFramePacket& packet : packets) {
    append_body_frames(out, packet);
  }
  return out;
}

}  // namespace client::animation
