// The two decoders from denormalised feature frames back to body frames: the strict one that
// continues a stream's root state, and the fast one that starts at the origin.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "pose/root_state.h"

namespace morvek {

inline constexpr std::size_t kMaxDecodedFrames = 60;
inline constexpr std::size_t kChunkFrames = 12;

// Decodes `count` (1 to 60) denormalised feature frames into body frames that continue `root`:
// frame 0 stands on the root state as given, every later frame first integrates its velocities.
// Rotations use the strict six-value decoder. On success `out` holds count x 427 values, written
// into its own storage, and `root` the point and heading of the last frame; false for a bad count
// or size, a root state or feature root value that is not finite, a rotation pair the strict
// decoder refuses, or a non-finite result. A refusal leaves `root` as it was, and `out` as it was
// when the arguments are refused, else empty.
bool feature_frames_to_body_frames(std::span<const float> features, std::size_t count,
                                   RootState& root, std::vector<float>& out);

// The same for one window's 12 frames.
bool feature_chunk_to_body_frames(std::span<const float> features, RootState& root,
                                  std::vector<float>& out);

// Decodes `count` denormalised feature frames into body frames whose trajectory starts at the
// origin facing +z, in 32-bit arithmetic; bone offsets stay 0. Rotations use the fast six-value
// decoder, so it never fails. `features` must hold at least count x 558 values; frames beyond it
// are not decoded. `out` is replaced by the count x 427 values, written into its own storage.
void features_to_body_frames_from_origin(std::span<const float> features, std::size_t count,
                                         std::vector<float>& out);

}  // namespace morvek
