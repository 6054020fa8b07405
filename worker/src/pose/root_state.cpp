// Reading the root state and the facing heading off body frames.
#include "pose/root_state.h"

#include <cmath>
#include <cstddef>

namespace morvek {

// The facing follows joint 3 through its chain 0, 1, 2, 3.
static_assert(joint_parent(1) == 0 && joint_parent(2) == 1 && joint_parent(3) == 2);

std::optional<double> facing_heading(const Quatd& g0, const Quatd& g3) {
  const Matrix3 r0 = quat_to_matrix(g0);
  const Matrix3 r3 = quat_to_matrix(g3);
  // The third column: where each joint's local +z points.
  const double fx = 0.4 * r0[2] + 0.6 * r3[2];
  const double fz = 0.4 * r0[8] + 0.6 * r3[8];
  const double d = std::hypot(fx, fz);
  // Written as "not greater" so that a facing that is not a number is refused as well.
  if (!(d > 1e-6) || !(fz / d + 1.0 > 1e-6)) {
    return std::nullopt;
  }
  return std::atan2(fx, fz);
}

std::optional<RootState> root_state_from_frame(std::span<const float> frame) {
  if (frame.size() != BodyFrame::kValues) {
    return std::nullopt;
  }
  // Global rotations down the chain 0, 1, 2, 3.
  Quatd g = load_quatd(frame, BodyFrame::quaternion(0));
  const Quatd g0 = g;
  for (std::size_t j = 1; j <= 3; ++j) {
    g = quat_guarded_unit(quat_multiply(g, load_quatd(frame, BodyFrame::quaternion(j))));
  }
  const std::optional<double> heading = facing_heading(g0, g);
  if (!heading) {
    return std::nullopt;
  }
  RootState state;
  state.root_x = frame[BodyFrame::kRootX];
  state.root_z = frame[BodyFrame::kRootZ];
  state.heading = *heading;
  for (std::size_t i = 0; i < BodyFrame::kBoneOffsetValues; ++i) {
    state.bone_offsets[i] = frame[BodyFrame::kBoneOffsets + i];
  }
  return state;
}

std::optional<RootState> root_state_from_history(std::span<const float> history) {
  constexpr std::size_t kFrames = 5;
  if (history.size() != kFrames * BodyFrame::kValues) {
    return std::nullopt;
  }
  return root_state_from_frame(history.subspan((kFrames - 1) * BodyFrame::kValues));
}

}  // namespace morvek
