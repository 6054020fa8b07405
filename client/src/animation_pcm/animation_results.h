// The binary results the animation commands answer with: AnimationResult, the pose batch "APF1"
// and the tail result "ATL1". Every integer and float is little-endian (floats IEEE-754 single
// precision); there is no padding anywhere.
//
// AnimationResult (no magic), 12 + frames x 1708 bytes:
//   offset  size            field
//   0       4               windows: the number of pose-frame packets
//   4       4               frames: windows x 12
//   8       4               source kind (AnimationSourceKind)
//   12      frames x 1708   body: 427 floats per frame, each packet's 12 body frames in order
//
// PoseBatch "APF1", 24 + frames x 1916 bytes:
//   offset               size            field
//   0                    4               magic "APF1" (0x31465041)
//   4                    4               version 1
//   8                    4               windows: the number of packets
//   12                   4               frames: windows x 12, at most 4096
//   16                   4               body values per frame: 427
//   20                   4               face weights per frame: 52
//   24                   frames x 1708   body section: each packet's 12 body frames in order
//   24 + frames x 1708   frames x 208    face section: each packet's 12 face frames in order
// Frame i of both sections is the same instant; every float is finite and every face weight lies
// in [0, 1]. At most 341 packets (4092 frames, 7840296 bytes).
//
// TailResult "ATL1", always 102496 bytes:
//   offset  size     field
//   0       4        magic "ATL1" (0x314C5441)
//   4       4        version 1
//   8       4        frames: 60
//   12      4        values per frame: 427
//   16      102480   60 body frames x 427 floats, in time order
// Every float is finite and every one of each frame's 61 quaternions (values 183 to 426) has a norm
// within 0.001 of 1.
//
// A pose-frame payload (22992 bytes) holds the 12 face frames (12 x 52 floats, bytes 0 to 2495)
// before the 12 body frames (12 x 427 floats, from byte 2496); the builders copy whole frames.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "morvek/morvek_request.h"

namespace client::animation {

enum class AnimationSourceKind : std::uint32_t {
  builtin_tone = 0,     // "builtin-tone": the fixture run on the synthetic tone
  shipped_mock = 1,     // "shipped-mock": the fixture run on the speech fixture
  recorded_replay = 2,  // "recorded-replay": the body-only replay file
  playback_pcm = 3,     // "playback-pcm": animation_pcm_push and animation_pcm_finish
};

inline constexpr std::uint32_t kPoseBatchMagic = 0x31465041;   // "APF1"
inline constexpr std::uint32_t kTailResultMagic = 0x314C5441;  // "ATL1"
inline constexpr std::uint32_t kResultVersion = 1;
inline constexpr std::size_t kAnimationResultHeaderSize = 12;
inline constexpr std::size_t kPoseBatchHeaderSize = 24;
inline constexpr std::size_t kTailResultHeaderSize = 16;
inline constexpr std::size_t kBodyFrameBytes = 1708;  // 427 floats
inline constexpr std::size_t kFaceFrameBytes = 208;   // 52 floats
inline constexpr std::uint32_t kFramesPerPacket = 12;
inline constexpr std::uint32_t kMaxPoseBatchFrames = 4096;
inline constexpr std::size_t kTailResultSize = 102496;
inline constexpr std::size_t kTailResultFloats = 25620;  // 60 x 427

// "animation_pcm_invalid_pose": a packet fails the pose-frame payload check, or more than 4096
// frames.
common::Expected<std::vector<std::uint8_t>, common::Code> build_pose_batch(
    std::span<const PoseFramePacket> packets);

// "animation_pcm_invalid_tail": not exactly 25620 floats, a value that is not finite, or a
// quaternion whose norm (computed in double precision) is not within 0.001 of 1.
common::Expected<std::vector<std::uint8_t>, common::Code> build_tail_result(
    std::span<const float> frames);

// Copies the body frames as the worker sent them; the callers have checked every payload's size.
std::vector<std::uint8_t> build_animation_result(std::span<const PoseFramePacket> packets,
                                                 AnimationSourceKind source_kind);

}  // namespace client::animation
