// The generation settings a configure request carries to a speech session.
#pragma once

#include <cstdint>

namespace morvek {

// Initial values are those of a fresh control request; a configure always replaces all five.
struct GenerationSettings {
  std::int32_t body_steps = 4;
  std::int32_t face_steps = 4;
  std::int32_t body_style = 18;
  std::int32_t face_style = 28;
  std::int32_t seed = -1;  // negative: seed from the system's random source

  friend bool operator==(const GenerationSettings&, const GenerationSettings&) = default;
};

}  // namespace morvek
