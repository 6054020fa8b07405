// The face frame the worker hands to its client: 52 blend weights.
#pragma once

#include <array>
#include <cstddef>

namespace morvek {

// One face frame, 52 little-endian f32 blend weights, each in [0, 1].
struct FaceFrame {
  static constexpr std::size_t kValues = 52;

  std::array<float, kValues> weights{};
};

}  // namespace morvek
