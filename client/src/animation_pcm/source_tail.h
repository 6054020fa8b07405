// animation_pcm_source_tail: a motion tail from the stream's worker, which ends the stream.
//
// SourceTailRequest, the command's raw body, always 30752 bytes, little-endian:
//   offset  size   field
//   0       8      owner id: unsigned 64 bits, 1 to 2^53 - 1, the stream's owner
//   8       8540   history: 5 body frames (2135 floats), the last frames of the motion so far
//   8548    22204  source: 13 body frames (5551 floats), the beginning of the clip to lead into
// Every float finite; each frame's 61 quaternions (values 183 to 426) of norm within 0.001 of 1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "animation_pcm/pcm_port.h"
#include "common/error.h"
#include "kit/asio.h"
#include "platform/shell/invoke.h"

namespace client::animation {

inline constexpr std::size_t kSourceTailRequestSize = 30752;

struct SourceTailRequest {
  std::uint64_t owner_id = 0;
  std::vector<float> history;  // 2135
  std::vector<float> source;   // 5551
};

// Little-endian IEEE-754 singles, four bytes each.
std::vector<float> source_tail_bytes_to_floats(std::span<const std::uint8_t> bytes);

// "animation_pcm_invalid_tail" for a wrong length or bad values, "animation_pcm_owner_rejected"
// for an owner id out of range.
common::Expected<SourceTailRequest, common::Code> parse_source_tail_request(
    std::span<const std::uint8_t> bytes);

kit::Task<platform::shell::Reply> animation_pcm_source_tail(
    std::shared_ptr<PcmPort> port, std::optional<std::vector<std::uint8_t>> body);

}  // namespace client::animation
