// The rest-pose histories that windows run against when the client sent none.
#include <gtest/gtest.h>

#include <vector>

#include "pose/default_history.h"

namespace morvek {
namespace {

TEST(DispatchDefaultHistory, FaceRepeatsFourSteps) {
  std::vector<float> face = {9.0f};
  fill_default_face_history(face);
  ASSERT_EQ(face.size(), 208u);
  for (std::size_t i = 0; i < face.size(); ++i) {
    EXPECT_EQ(face[i], (std::vector<float>{0.25f, 0.375f, 0.5f, 0.625f}[i % 4])) << i;
  }
}

TEST(DispatchDefaultHistory, BodyStandsAtHeightOneWithIdentityRotations) {
  std::vector<float> body(3000, 9.0f);
  fill_default_body_history(body);
  ASSERT_EQ(body.size(), 2135u);
  for (std::size_t frame = 0; frame < 5; ++frame) {
    for (std::size_t v = 0; v < 427; ++v) {
      // Root height, and the w of each quaternion from value 183 on: 183, 187, ..., 423.
      const bool one = v == 1 || (v >= 183 && (v - 183) % 4 == 0);
      EXPECT_EQ(body[frame * 427 + v], one ? 1.0f : 0.0f) << frame << " " << v;
    }
  }
}

}  // namespace
}  // namespace morvek
