// The finiteness check every packet and every window passes through, several values at a time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/little_endian.h"

namespace morvek {
namespace finite_detail {

// A binary32 value is infinite or NaN exactly when all its exponent bits are set; adding one step
// of the exponent to them then carries into bit 31, which no finite value reaches.
inline constexpr std::uint32_t kExponentBits = 0x7F800000u;
inline constexpr std::uint32_t kExponentStep = 0x00800000u;
inline constexpr std::uint32_t kCarry = 0x80000000u;

// Independent lanes over the bits alone, without a branch per value, so that the compiler checks
// several values per instruction.
template <class Bits>
bool all_finite_bits(std::size_t count, Bits bits) {
  std::array<std::uint32_t, 8> lanes{};
  std::size_t i = 0;
  for (; i + lanes.size() <= count; i += lanes.size()) {
    for (std::size_t k = 0; k < lanes.size(); ++k) {
      lanes[k] |= (bits(i + k) & kExponentBits) + kExponentStep;
    }
  }
  std::uint32_t all = 0;
  for (const std::uint32_t lane : lanes) {
    all |= lane;
  }
  for (; i < count; ++i) {
    all |= (bits(i) & kExponentBits) + kExponentStep;
  }
  return (all & kCarry) == 0;
}

}  // namespace finite_detail

// Whether every value is finite: neither infinite nor NaN.
inline bool all_finite(std::span<const float> values) {
  return finite_detail::all_finite_bits(
      values.size(), [&](std::size_t i) { return std::bit_cast<std::uint32_t>(values[i]); });
}

// The same over consecutive little-endian binary32 values; a trailing partial value fails.
inline bool all_finite_le(std::span<const std::uint8_t> bytes) {
  return bytes.size() % 4 == 0 &&
         finite_detail::all_finite_bits(bytes.size() / 4, [&](std::size_t i) {
           return common::load_le<std::uint32_t>(bytes.data() + 4 * i);
         });
}

}  // namespace morvek
