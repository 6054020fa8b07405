// Rotation smoothing over a window of frames and the linear blend into target rotations.
#include "pose/rotation_smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "pose/body_frame.h"
#include "pose/rotation.h"

namespace morvek {
namespace {

// Checks a run of body frames and a target pose, then rewrites the joint quaternions of a copy of
// the frames in two passes. The first pass takes a moving sum over neighbouring frames for masked
// joints. The second blends linearly toward the target over the frames after blend_start.
// arguments_usable runs every check before any work starts, and the copy reaches `out` only after
// both passes succeed.
constexpr std::size_t kTargetValues = 4 * BodyFrame::kJoints;

float dot4(const float* a, const float* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// The bound blend_start < n - 1 keeps the blend divisor n - blend_start - 1 at 1 or more. The mask
// bound refuses any bit at or above the joint count.
bool arguments_usable(std::span<const float> frames, std::span<const float> target, int window,
                      std::uint64_t joint_mask, int blend_start) {
  if (frames.size() % BodyFrame::kValues != 0) {
    return false;
  }
  const std::size_t n = frames.size() / BodyFrame::kValues;
  if (n < 2 || n > 60 || target.size() != kTargetValues || window < 1 || window > 60 ||
      joint_mask >= (std::uint64_t{1} << BodyFrame::kJoints) || blend_start < 0 ||
      static_cast<std::size_t>(blend_start) >= n - 1) {
    return false;
  }
  for (const float v : frames) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  for (const float v : target) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
    if (!quat_is_unit(std::span<const float, 4>(target.data() + 4 * j, 4))) {
      return false;
    }
  }
  for (std::size_t f = 0; f < n; ++f) {
    for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
      const float* q = frames.data() + f * BodyFrame::kValues + BodyFrame::quaternion(j);
      if (!quat_is_unit(std::span<const float, 4>(q, 4))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool smooth_frames(std::span<const float> frames, std::span<const float> target, int window,
                   std::uint64_t joint_mask, int blend_start, std::vector<float>& out) {
  if (!arguments_usable(frames, target, window, joint_mask, blend_start)) {
    return false;
  }
  const std::size_t n = frames.size() / BodyFrame::kValues;
  // Starting from a full copy lets positions, bone offsets and unmasked joints pass through
  // untouched.
  std::vector<float> result(frames.begin(), frames.end());
  const auto quat_at = [](auto* values, std::size_t frame, std::size_t joint) {
    return values + frame * BodyFrame::kValues + BodyFrame::quaternion(joint);
  };

  if (window != 1) {
    // Every sum reads the input frames, never an already smoothed one.
    const long half = window / 2;
    for (std::size_t f = 0; f < n; ++f) {
      for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
        if ((joint_mask >> j & 1u) == 0) {
          continue;
        }
        const float* r = quat_at(frames.data(), f, j);
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // Example: window 4 gives half 2, so frame 0 sums k = -2 to 1, clamped to frames 0, 0, 0,
        // 1; an even window takes one more frame before f than after it.
        for (long k = static_cast<long>(f) - half; k < static_cast<long>(f) - half + window; ++k) {
          const std::size_t clamped =
              static_cast<std::size_t>(std::clamp(k, 0L, static_cast<long>(n) - 1));
          const float* q = quat_at(frames.data(), clamped, j);
          // q and -q are the same rotation; flipping each neighbour into r's hemisphere keeps
          // opposite signs from cancelling in the sum.
          const float sign = dot4(r, q) < 0.0f ? -1.0f : 1.0f;
          for (std::size_t c = 0; c < 4; ++c) {
            sum[c] += sign * q[c];
          }
        }
        const float norm = std::sqrt(dot4(sum, sum));
        // A zero or non-finite sum fails the whole call instead of producing a zero or NaN
        // rotation.
        if (!std::isfinite(norm) || !(norm > 0.0f)) {
          return false;
        }
        const float divisor = norm + static_cast<float>(kNormGuard);
        float* dst = quat_at(result.data(), f, j);
        for (std::size_t c = 0; c < 4; ++c) {
          dst[c] = sum[c] / divisor;
        }
      }
    }
  }

  const std::size_t c = static_cast<std::size_t>(blend_start);
  for (std::size_t i = c + 1; i < n; ++i) {
    // Example: n = 10 and blend_start = 6 give weights 1/3, 2/3 and 1 for frames 7, 8 and 9;
    // frames up to blend_start are not blended.
    const float weight = static_cast<float>(i - c) / static_cast<float>(n - c - 1);
    // Every joint blends, masked or not, starting from the already smoothed rotation in result.
    for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
      float* q = quat_at(result.data(), i, j);
      const float* t = target.data() + 4 * j;
      const float sign = dot4(t, q) < 0.0f ? -1.0f : 1.0f;
      for (std::size_t k = 0; k < 4; ++k) {
        q[k] = (1.0f - weight) * q[k] + weight * sign * t[k];
      }
      // A linear blend shortens the quaternion between its ends, so each blended rotation is
      // renormalised; a failure aborts the call.
      if (!normalize_quat(std::span<float, 4>(q, 4))) {
        return false;
      }
    }
  }
  out = std::move(result);
  return true;
}

}  // namespace morvek
