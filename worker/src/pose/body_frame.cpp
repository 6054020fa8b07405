// The body frame check shared by the motion tail and its callers.
#include "pose/body_frame.h"

#include <cmath>

namespace morvek {

bool validate_body_frames(std::span<const float> values, std::size_t frames) {
  // The size check comes first so every subspan below stays inside `values`; zero frames with an
  // empty span pass and return true.
  if (values.size() != frames * BodyFrame::kValues) {
    return false;
  }
  // Every value is checked for finiteness, positions and bone offsets included, before any
  // quaternion norm is taken.
  for (const float v : values) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const std::span<const float> frame = values.subspan(f * BodyFrame::kValues, BodyFrame::kValues);
    for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
      const std::size_t at = BodyFrame::quaternion(j);
      double sum = 0.0;
      for (std::size_t k = 0; k < 4; ++k) {
        // The squares are summed in double, and the 0.001 tolerance applies to the norm itself,
        // not to its square.
        sum += static_cast<double>(frame[at + k]) * frame[at + k];
      }
      if (std::fabs(std::sqrt(sum) - 1.0) > 0.001) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace morvek
