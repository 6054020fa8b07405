// Feature frames back to body frames: root integration, root offsets and the joint rotations.
#include "pose/feature_decoder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pose/body_frame.h"
#include "pose/feature_frame.h"
#include "pose/rotation.h"

namespace morvek {
namespace {

// The six values start at the joint's rotation offset, for example joint 2 at 9 + 12 = 21, and
// `frame` must hold a whole feature frame.
std::span<const float, 6> rotation_pair(const float* frame, std::size_t joint) {
  return std::span<const float, 6>(frame + FeatureFrame::rotation(joint), 6);
}

// Copies w, x, y, z in that order, the same order as the body frame layout.
void store_quat(float* dst, const Quatf& q) {
  std::copy(q.begin(), q.end(), dst);
}

// A rotation about the vertical axis, kept as (w, 0, y, 0), applied to a vector.
struct Yaw {
  float w = 1.0f;
  float y = 0.0f;

  // When w squared plus y squared is 1, c and s are the cosine and sine of the full turn; w = y =
  // sqrt(0.5) gives c = 0 and s = 1, which maps (1, 0, 0) to (0, 0, -1).
  void apply(float vx, float vy, float vz, float& ox, float& oy, float& oz) const {
    const float c = 1.0f - 2.0f * y * y;
    const float s = 2.0f * w * y;
    ox = c * vx + s * vz;
    oy = vy;
    oz = -s * vx + c * vz;
  }
};

}  // namespace

bool feature_frames_to_body_frames(std::span<const float> features, std::size_t count,
                                   RootState& root, std::vector<float>& out) {
  // Bad counts and sizes are refused here, before `out` is touched.
  if (count < 1 || count > kMaxDecodedFrames || features.size() != count * FeatureFrame::kValues) {
    return false;
  }
  if (!std::isfinite(root.root_x) || !std::isfinite(root.root_z) || !std::isfinite(root.heading)) {
    return false;
  }
  // A refusal at this point also leaves both `out` and `root` untouched.
  for (const float v : root.bone_offsets) {
    if (!std::isfinite(v)) {
      return false;
    }
  }

  // Working copies are kept in double; `root` is only written after every frame succeeds.
  double x = root.root_x;
  double z = root.root_z;
  double heading = root.heading;
  // Written straight into `out`, which a refusal found on the way leaves empty.
  out.resize(count * BodyFrame::kValues);
  const auto refuse = [&out] {
    out.clear();
    return false;
  };
  for (std::size_t j = 0; j < count; ++j) {
    const float* f = features.data() + j * FeatureFrame::kValues;
    float* o = out.data() + j * BodyFrame::kValues;
    // Only the nine root values are checked here; the rotation pairs are checked by the strict
    // decoder, and the whole output after it.
    for (std::size_t k = 0; k < FeatureFrame::kRootValues; ++k) {
      if (!std::isfinite(f[k])) {
        return refuse();
      }
    }
    if (j > 0) {
      // The velocities are expressed in the previous frame's heading frame.
      const double c = std::cos(heading);
      const double s = std::sin(heading);
      // The cosine and sine above come from the heading before this frame's turn. For example,
      // heading 0 with f[0] = 0 and f[1] = 3 moves z by 0.1; at heading pi/2 the same f[1] moves x
      // instead.
      heading += f[FeatureFrame::kHeadingRate] / kPoseFrameRate;
      x += (s * f[1] + c * f[0]) / kPoseFrameRate;
      z += (c * f[1] - s * f[0]) / kPoseFrameRate;
    }
    // The root offset is turned by the updated heading, so at heading 0 the root lands at (x +
    // offset_x, z + offset_z).
    const double c = std::cos(heading);
    const double s = std::sin(heading);
    const double offset_x = f[FeatureFrame::kRootOffsetX];
    const double offset_z = f[FeatureFrame::kRootOffsetZ];
    o[BodyFrame::kRootX] = static_cast<float>(x + c * offset_x + s * offset_z);
    // The height is taken directly from the feature; the vertical velocity is not integrated.
    o[BodyFrame::kRootY] = f[FeatureFrame::kRootHeight];
    o[BodyFrame::kRootZ] = static_cast<float>(z - s * offset_x + c * offset_z);
    std::copy(root.bone_offsets.begin(), root.bone_offsets.end(), o + BodyFrame::kBoneOffsets);

    for (std::size_t l = 0; l < BodyFrame::kJoints; ++l) {
      Quatf q;
      if (!sixd_to_quat(rotation_pair(f, l), q)) {
        return refuse();
      }
      // Only the root gets the heading composed back in, in double, on the left of its decoded
      // rotation.
      if (l == 0) {
        const Quatd local = {q[0], q[1], q[2], q[3]};
        const Quatd world = quat_multiply(heading_quat(heading), local);
        q = {static_cast<float>(world[0]), static_cast<float>(world[1]),
             static_cast<float>(world[2]), static_cast<float>(world[3])};
      }
      store_quat(o + BodyFrame::quaternion(l), q);
    }
    // This final scan catches results that became non-finite, for example from positions that
    // overflowed on narrowing to float.
    for (std::size_t k = 0; k < BodyFrame::kValues; ++k) {
      if (!std::isfinite(o[k])) {
        return refuse();
      }
    }
  }
  root.root_x = x;
  root.root_z = z;
  root.heading = heading;
  return true;
}

bool feature_chunk_to_body_frames(std::span<const float> features, RootState& root,
                                  std::vector<float>& out) {
  // The count is fixed at 12, so `features` must hold exactly 12 x 558 = 6696 values.
  return feature_frames_to_body_frames(features, kChunkFrames, root, out);
}

void features_to_body_frames_from_origin(std::span<const float> features, std::size_t count,
                                         std::vector<float>& out) {
  // The count is clipped to the whole frames on hand: 1200 values with a count of 5 decode 2
  // frames.
  count = std::min(count, features.size() / FeatureFrame::kValues);
  // Every value is written below but the bone offsets, which stay 0.
  out.resize(count * BodyFrame::kValues);
  const float rate = static_cast<float>(kPoseFrameRate);
  // The default Yaw is the identity, facing +z, and the position starts at the origin.
  Yaw heading;
  float px = 0.0f, py = 0.0f, pz = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    const float* f = features.data() + i * FeatureFrame::kValues;
    float* o = out.data() + i * BodyFrame::kValues;
    if (i > 0) {
      const float turn = f[FeatureFrame::kHeadingRate] / rate;
      float hx, hy, hz;
      // Turning (0, turn, 0) about the vertical axis leaves it unchanged, so hy is the turn;
      // halving it gives the half-angle vector.
      heading.apply(0.0f, turn, 0.0f, hx, hy, hz);
      hx *= 0.5f;
      hy *= 0.5f;
      hz *= 0.5f;
      float dx, dy, dz;
      // The velocity is turned by the heading from before this frame's turn, as in the strict
      // decoder; dy is always 0, so py stays 0.
      heading.apply(f[0] / rate, 0.0f, f[1] / rate, dx, dy, dz);
      px += dx;
      py += dy;
      pz += dz;
      const float t = std::sqrt(hx * hx + hy * hy + hz * hz);
      // The step (m, m half) normalised turns by 2 atan(t), not 2t: about 8e-5 short for a step
      // of 0.1 radians per frame.
      Quatf step = kIdentityQuatf;
      // A turn under about 2e-8 radians keeps the identity step, which avoids dividing by a zero
      // t.
      if (!(t < 1e-8f)) {
        const float m = std::sin(t) / t;
        step = quat_guarded_unit(Quatf{m, m * hx, m * hy, m * hz});
      }
      // Both factors turn about the vertical axis, so the order of the product does not change the
      // result.
      const Quatf next =
          quat_guarded_unit(quat_multiply(step, Quatf{heading.w, 0.0f, heading.y, 0.0f}));
      // A product of two rotations about the vertical axis has no x or z part.
      heading.w = next[0];
      heading.y = next[2];
    }
    // These are the cosine and sine of this frame's updated heading.
    const float c = 1.0f - 2.0f * heading.y * heading.y;
    const float s = 2.0f * heading.w * heading.y;
    const float offset_x = f[FeatureFrame::kRootOffsetX];
    const float offset_z = f[FeatureFrame::kRootOffsetZ];
    o[BodyFrame::kRootX] = px + c * offset_x + s * offset_z;
    o[BodyFrame::kRootY] = py + f[FeatureFrame::kRootHeight];
    o[BodyFrame::kRootZ] = pz - s * offset_x + c * offset_z;
    // The explicit fill is needed because resize keeps the values a reused `out` already held.
    std::fill_n(o + BodyFrame::kBoneOffsets, BodyFrame::kBoneOffsetValues, 0.0f);
    for (std::size_t l = 0; l < BodyFrame::kJoints; ++l) {
      // The fast decoder turns a degenerate pair into the identity instead of failing.
      Quatf q = sixd_to_quat_fast(rotation_pair(f, l));
      if (l == 0) {
        q = quat_multiply(Quatf{heading.w, 0.0f, heading.y, 0.0f}, q);
      }
      store_quat(o + BodyFrame::quaternion(l), q);
    }
  }
}

}  // namespace morvek
