// Smoothing a run of body frames' rotations and blending them into target rotations, as the motion
// tail ends on the clip it leads into.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morvek {

// Smooths and blends `frames` (N body frames, 2 <= N <= 60) into `out`:
// - every joint whose bit is set in `joint_mask` (below 2^61) gets, in every frame n, the
//   normalised sign-aligned sum of its input rotations in frames n - window/2 to
//   n - window/2 + window - 1, clamped to the run (skipped when `window` is 1; 1 to 60);
// - frames blend_start + 1 to N - 1 (0 <= blend_start < N - 1) then move every joint linearly
//   toward `target` (61 quaternions), with weight (i - blend_start) / (N - blend_start - 1), and
//   are renormalised, so the last frame holds the target rotations up to sign.
// Positions and bone offsets are copied unchanged. False, leaving `out` as it was, for a bad
// argument, a non-finite value, a quaternion that fails quat_is_unit, or a sum or blend that
// cannot be normalised.
bool smooth_frames(std::span<const float> frames, std::span<const float> target, int window,
                   std::uint64_t joint_mask, int blend_start, std::vector<float>& out);

}  // namespace morvek
