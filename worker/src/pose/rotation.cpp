// Quaternion and rotation-matrix conversions, the six-value decoders and the unit checks.
#include "pose/rotation.h"

#include <array>
#include <cmath>

namespace morvek {
namespace {

template <class T>
using Vec3 = std::array<T, 3>;

template <class T>
Vec3<T> cross(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <class T>
T dot(const Vec3<T>& a, const Vec3<T>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <class T>
Vec3<T> divide(const Vec3<T>& v, T d) {
  return {v[0] / d, v[1] / d, v[2] / d};
}

// The matrix with columns u1, u2, u3.
template <class T>
std::array<T, 9> from_columns(const Vec3<T>& u1, const Vec3<T>& u2, const Vec3<T>& u3) {
  // The matrix is stored row by row, index 3r + c, so m[0], m[3] and m[6] hold u1, which is how
  // the encoder reads column 0.
  return {u1[0], u2[0], u3[0], u1[1], u2[1], u3[1], u1[2], u2[2], u3[2]};
}

// Below this size the fast two-case formula has lost the rotation to rounding: its result is
// 4 max(|w|, |z|) times the quaternion, so a half turn about a horizontal axis (w = z = 0) would
// come out as the zero quaternion. Such rotations take the four-case conversion instead.
constexpr float kFastFormulaFloor = 0.01f;

}  // namespace

Matrix3 quat_to_matrix(const Quatd& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  // This assumes a unit quaternion and does not normalise; (1, 0, 0, 0) gives the identity.
  return {1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z),       2.0 * (x * z + w * y),
          2.0 * (x * y + w * z),       1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
          2.0 * (x * z - w * y),       2.0 * (y * z + w * x),       1.0 - 2.0 * (x * x + y * y)};
}

Quatd matrix_to_quat(const Matrix3& m) {
  const double m00 = m[0], m01 = m[1], m02 = m[2];
  const double m10 = m[3], m11 = m[4], m12 = m[5];
  const double m20 = m[6], m21 = m[7], m22 = m[8];
  Quatd q;
  const double trace = m00 + m11 + m22;
  // The branch is picked by the largest of the trace and the diagonal entries, which keeps s away
  // from 0. For the identity the trace is 3, s = 4 and q = (1, 0, 0, 0).
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(trace + 1.0);
    q = {s / 4.0, (m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s};
  } else if (m00 > m11 && m00 > m22) {
    const double s = 2.0 * std::sqrt(1.0 + m00 - m11 - m22);
    q = {(m21 - m12) / s, s / 4.0, (m10 + m01) / s, (m20 + m02) / s};
  } else if (m11 > m22) {
    const double s = 2.0 * std::sqrt(1.0 + m11 - m00 - m22);
    q = {(m02 - m20) / s, (m10 + m01) / s, s / 4.0, (m12 + m21) / s};
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m22 - m00 - m11);
    q = {(m10 - m01) / s, (m20 + m02) / s, (m12 + m21) / s, s / 4.0};
  }
  // Renormalising absorbs rounding; a zero norm leaves q as computed.
  const double n = quat_norm(q);
  if (n > 0.0) {
    for (double& v : q) {
      v /= n;
    }
  }
  return q;
}

bool sixd_to_quat(std::span<const float, 6> sixd, Quatf& out) {
  for (const float v : sixd) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  const Vec3<double> a = {sixd[0], sixd[1], sixd[2]};
  const Vec3<double> b = {sixd[3], sixd[4], sixd[5]};
  const auto usable = [](double n) { return n > 0.0 && std::isfinite(n); };

  // This builds a right-handed orthonormal frame: u1 is a normalised, u3 is u1 x b normalised, and
  // u2 is u3 x u1. The length of b does not matter, and a parallel b makes nc 0, which is refused.
  // For example, a = (1,0,0) and b = (0,1,0) give the identity and (1,0,0,0).
  const double na = std::sqrt(dot(a, a));
  if (!usable(na)) {
    return false;
  }
  const Vec3<double> u1 = divide(a, na);
  const Vec3<double> c = cross(u1, b);
  const double nc = std::sqrt(dot(c, c));
  if (!usable(nc)) {
    return false;
  }
  const Vec3<double> u3 = divide(c, nc);
  const Vec3<double> d = cross(u3, u1);
  const double nd = std::sqrt(dot(d, d));
  if (!usable(nd)) {
    return false;
  }
  const Vec3<double> u2 = divide(d, nd);

  const Quatd q = matrix_to_quat(from_columns(u1, u2, u3));
  for (const double v : q) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  out = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
         static_cast<float>(q[3])};
  return true;
}

Quatf sixd_to_quat_fast(std::span<const float, 6> sixd) {
  const Vec3<float> a = {sixd[0], sixd[1], sixd[2]};
  const Vec3<float> b = {sixd[3], sixd[4], sixd[5]};

  const float na2 = dot(a, a);
  // Where the strict decoder refuses, the fast path returns the identity instead: for a zero
  // vector here, and for a parallel pair or a zero d below.
  if (na2 == 0.0f) {
    return kIdentityQuatf;
  }
  const Vec3<float> u1 = divide(a, std::sqrt(na2));
  const Vec3<float> c = cross(u1, b);
  const float nc2 = dot(c, c);
  if (nc2 == 0.0f) {
    return kIdentityQuatf;
  }
  const Vec3<float> u3 = divide(c, std::sqrt(nc2));
  const Vec3<float> d = cross(u3, u1);
  const float nd2 = dot(d, d);
  if (nd2 == 0.0f) {
    return kIdentityQuatf;
  }
  const Vec3<float> u2 = divide(d, std::sqrt(nd2));
  const std::array<float, 9> m = from_columns(u1, u2, u3);
  const float m00 = m[0], m01 = m[1], m02 = m[2];
  const float m10 = m[3], m11 = m[4], m12 = m[5];
  const float m20 = m[6], m21 = m[7], m22 = m[8];

  Quatf q;
  // The first case equals 4w times the quaternion and the second 4z times it; either may come out
  // negated, which is the same rotation.
  if (m00 + m11 >= 0.0f) {
    q = {1.0f + m00 + m11 + m22, m21 - m12, m02 - m20, m10 - m01};
  } else {
    q = {m10 - m01, m02 + m20, m21 + m12, 1.0f - m00 - m11 + m22};
  }
  const float n = quat_norm(q);
  if (n < kFastFormulaFloor) {
    // The rebuilt matrix goes to the double four-case conversion, whose result is normalised
    // there.
    const Quatd exact = matrix_to_quat({m00, m01, m02, m10, m11, m12, m20, m21, m22});
    return {static_cast<float>(exact[0]), static_cast<float>(exact[1]),
            static_cast<float>(exact[2]), static_cast<float>(exact[3])};
  }
  // Dividing by n plus the guard leaves the norm at n / (n + kNormGuard), slightly under 1.
  const float divisor = n + static_cast<float>(kNormGuard);
  return {q[0] / divisor, q[1] / divisor, q[2] / divisor, q[3] / divisor};
}

bool normalize_quat(std::span<float, 4> q) {
  const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // A zero, negative or non-finite norm is refused, and q is left as it was.
  if (!std::isfinite(n) || n <= 0.0f) {
    return false;
  }
  const float divisor = n + static_cast<float>(kNormGuard);
  for (float& v : q) {
    v /= divisor;
  }
  return true;
}

bool quat_is_unit(std::span<const float, 4> q) {
  const float s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  // The squared norm is compared within 0.002, which is close to the 0.001 norm tolerance used by
  // the frame check.
  return std::isfinite(s) && std::fabs(s - 1.0f) < 0.002f;
}

}  // namespace morvek
