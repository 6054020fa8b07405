// Quaternion and rotation-matrix math of the pose units: products, conversions, the two decoders
// of the six-value rotation form, and the unit checks.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <span>

namespace morvek {

// Quaternions are (w, x, y, z) and multiply by the Hamilton product; a ⊗ b applies b first.
using Quatd = std::array<double, 4>;
using Quatf = std::array<float, 4>;

// A rotation matrix, row-major: element (r, c) is at 3r + c; a vector v rotates as R v.
using Matrix3 = std::array<double, 9>;

inline constexpr Quatd kIdentityQuatd = {1.0, 0.0, 0.0, 0.0};
inline constexpr Quatf kIdentityQuatf = {1.0f, 0.0f, 0.0f, 0.0f};

// Added to a norm before dividing by it, so that a zero quaternion stays zero instead of NaN.
inline constexpr double kNormGuard = 1e-8;

template <class T>
constexpr std::array<T, 4> quat_multiply(const std::array<T, 4>& a, const std::array<T, 4>& b) {
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
          a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
          a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

template <class T>
constexpr std::array<T, 4> quat_conjugate(const std::array<T, 4>& q) {
  return {q[0], -q[1], -q[2], -q[3]};
}

template <class T>
T quat_norm(const std::array<T, 4>& q) {
  return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
}

// q / (|q| + 1e-8): how products of unit quaternions are kept unit throughout the pose math.
template <class T>
std::array<T, 4> quat_guarded_unit(const std::array<T, 4>& q) {
  const T d = quat_norm(q) + static_cast<T>(kNormGuard);
  return {q[0] / d, q[1] / d, q[2] / d, q[3] / d};
}

// The rotation about the vertical y axis by `heading` radians: (cos(h/2), 0, sin(h/2), 0).
inline Quatd heading_quat(double heading) {
  return {std::cos(heading / 2.0), 0.0, std::sin(heading / 2.0), 0.0};
}

// The quaternion stored at `index` of a float array, widened.
inline Quatd load_quatd(std::span<const float> values, std::size_t index) {
  return {values[index], values[index + 1], values[index + 2], values[index + 3]};
}

// The matrix of (w, x, y, z), taken as it is (not normalised first).
Matrix3 quat_to_matrix(const Quatd& q);

// The quaternion of a rotation matrix, divided by its norm when that norm is greater than 0.
Quatd matrix_to_quat(const Matrix3& m);

// The strict decoder of the six-value form (two matrix columns, column 0 then column 1), in 64-bit
// arithmetic: false for a non-finite value, a zero or parallel pair, or a non-finite result.
bool sixd_to_quat(std::span<const float, 6> sixd, Quatf& out);

// The fast decoder of the six-value form, in 32-bit arithmetic; never fails: a zero column or a
// parallel pair gives the identity.
Quatf sixd_to_quat_fast(std::span<const float, 6> sixd);

// q / (|q| + 1e-8) in place; false (q untouched) when |q| is not finite or not greater than 0.
bool normalize_quat(std::span<float, 4> q);

// True when the squared norm is finite and within 0.002 of 1.
bool quat_is_unit(std::span<const float, 4> q);

}  // namespace morvek
