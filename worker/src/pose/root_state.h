// The root state carried along a stream: the trajectory point on the ground, the heading and the
// skeleton's bone offsets, and how it is read off a body frame.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "pose/body_frame.h"
#include "pose/rotation.h"

namespace morvek {

struct RootState {
  double root_x = 0.0;  // trajectory point on the ground
  double root_z = 0.0;
  double heading = 0.0;  // radians about the vertical y axis; 0 faces +z
  std::array<float, BodyFrame::kBoneOffsetValues> bone_offsets{};  // values 3 to 182 of a frame
};

// The heading of a frame from its root's global rotation g0 and joint 3's global rotation g3: the
// horizontal part of their blended facing direction (0.4 of the root's, 0.6 of joint 3's). None
// when that direction is too short, or points straight back along -z, or is not a number.
std::optional<double> facing_heading(const Quatd& g0, const Quatd& g3);

// The root state of one body frame (427 values); none when the frame has no usable facing.
std::optional<RootState> root_state_from_frame(std::span<const float> frame);

// The root state of the last frame of a 5-frame history (2135 values); none when the history has
// another size or its last frame no usable facing.
std::optional<RootState> root_state_from_history(std::span<const float> history);

}  // namespace morvek
