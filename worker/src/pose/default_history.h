// The rest-pose histories a stream runs against when the client sent no history of its own.
#pragma once

#include <cstddef>
#include <vector>

namespace morvek {

// A body frame is 183 values (root position first, root height at index 1) followed by 61 unit
// quaternions written w, x, y, z.
inline constexpr std::size_t kBodyFrameValues = 427;
inline constexpr std::size_t kBodyFrameQuaternionStart = 183;
inline constexpr std::size_t kBodyFrameQuaternions = 61;
inline constexpr std::size_t kBodyRootHeightIndex = 1;
inline constexpr std::size_t kFaceFrameValues = 52;
static_assert(kBodyFrameQuaternionStart + 4 * kBodyFrameQuaternions == kBodyFrameValues);

// The default history spans 5 body frames and 4 face frames.
inline constexpr std::size_t kDefaultBodyHistoryValues = 5 * kBodyFrameValues;  // 2135
inline constexpr std::size_t kDefaultFaceHistoryValues = 4 * kFaceFrameValues;  // 208

// 208 values: 0.25, 0.375, 0.5, 0.625, repeating.
void fill_default_face_history(std::vector<float>& out);

// 5 body frames standing at height 1 with every rotation the identity.
void fill_default_body_history(std::vector<float>& out);

}  // namespace morvek
