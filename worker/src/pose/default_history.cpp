// The default body and face histories.
#include "pose/default_history.h"

namespace morvek {

void fill_default_face_history(std::vector<float>& out) {
  // The assign sets the size to 208; the loop then overwrites every value, so i = 5 gives 5 % 4 =
  // 1 and 0.375.
  out.assign(kDefaultFaceHistoryValues, 0.0f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = 0.25f + 0.125f * static_cast<float>(i % 4);
  }
}

void fill_default_body_history(std::vector<float>& out) {
  out.assign(kDefaultBodyHistoryValues, 0.0f);
  // The assign leaves every other value 0, so each frame keeps root x and z, bone offsets and
  // quaternion x, y, z at 0, and each quaternion is the unit identity.
  for (std::size_t frame = 0; frame < 5; ++frame) {
    float* values = out.data() + frame * kBodyFrameValues;
    values[kBodyRootHeightIndex] = 1.0f;
    for (std::size_t q = 0; q < kBodyFrameQuaternions; ++q) {
      values[kBodyFrameQuaternionStart + 4 * q] = 1.0f;  // w
    }
  }
}

}  // namespace morvek
