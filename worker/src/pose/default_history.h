// The rest-pose histories a stream runs against when the client sent no history of its own.
#pragma once

#include <cstddef>
#include <vector>

#include "pose/body_frame.h"
#include "pose/face_frame.h"

namespace morvek {

inline constexpr std::size_t kBodyFrameValues = BodyFrame::kValues;
inline constexpr std::size_t kBodyFrameQuaternionStart = BodyFrame::kQuaternions;
inline constexpr std::size_t kBodyFrameQuaternions = BodyFrame::kJoints;
inline constexpr std::size_t kBodyRootHeightIndex = BodyFrame::kRootY;
inline constexpr std::size_t kFaceFrameValues = FaceFrame::kValues;

// The default history spans 5 body frames and 4 face frames.
inline constexpr std::size_t kDefaultBodyHistoryValues = 5 * kBodyFrameValues;  // 2135
inline constexpr std::size_t kDefaultFaceHistoryValues = 4 * kFaceFrameValues;  // 208

// 208 values: 0.25, 0.375, 0.5, 0.625, repeating.
void fill_default_face_history(std::vector<float>& out);

// 5 body frames standing at height 1 with every rotation the identity.
void fill_default_body_history(std::vector<float>& out);

}  // namespace morvek
