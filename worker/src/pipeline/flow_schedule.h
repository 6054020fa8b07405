// The time schedule both flow-matching branches step along: from 0.001 to 1.0 in equal steps.
#pragma once

#include <cmath>
#include <span>

namespace morvek {

// Time u of `steps` (0 <= u <= steps), in 32-bit float as the models were trained with:
// u / steps x 0.999 + 0.001.
inline float flow_time(int u, int steps) {
  return static_cast<float>(u) / static_cast<float>(steps) * 0.999f + 0.001f;
}

// One Euler step x += dt x velocity over equal-sized arrays; false when a value of x is then not
// finite.
inline bool euler_step(std::span<float> x, std::span<const float> velocity, float dt) {
  bool finite = true;
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = x[i] + dt * velocity[i];
    finite = finite && std::isfinite(x[i]);
  }
  return finite;
}

}  // namespace morvek
