// Body frames to normalised feature frames: headings, heading-free root rotations, velocities.
#include "pose/feature_encoder.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>

#include "pose/body_frame.h"
#include "pose/feature_frame.h"
#include "pose/root_state.h"
#include "pose/rotation.h"

namespace morvek {
namespace {

using JointRotations = std::array<Quatd, BodyFrame::kJoints>;

// What the output frames need of one input frame.
struct EncodedFrame {
  double x = 0.0, y = 0.0, z = 0.0;
  double heading = 0.0;
  JointRotations local{};  // the root's with its heading removed
};

constexpr double kFloatMax = 3.4028234663852886e38;
constexpr std::size_t kMaxInputFrames = 13;

bool statistics_usable(std::span<const float> mean, std::span<const float> deviation) {
  if (mean.size() != FeatureFrame::kValues || deviation.size() != FeatureFrame::kValues) {
    return false;
  }
  for (std::size_t i = 0; i < FeatureFrame::kValues; ++i) {
    if (!std::isfinite(mean[i]) || !std::isfinite(deviation[i]) || !(deviation[i] > 0.0f)) {
      return false;
    }
  }
  return true;
}

// Reads one frame: checks its quaternions, finds its heading, takes the heading off the root.
EncodeResult read_frame(std::span<const float> frame, EncodedFrame& out) {
  for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
    out.local[j] = load_quatd(frame, BodyFrame::quaternion(j));
    if (std::fabs(quat_norm(out.local[j]) - 1.0) > 0.001) {
      return EncodeResult::kNonUnitQuaternion;
    }
  }
  // Only joints 0 and 3 take part in the facing; the chain 0, 1, 2, 3 leads to joint 3.
  Quatd g = out.local[0];
  for (std::size_t j = 1; j <= 3; ++j) {
    g = quat_guarded_unit(quat_multiply(g, out.local[j]));
  }
  const std::optional<double> heading = facing_heading(out.local[0], g);
  if (!heading) {
    return EncodeResult::kNoFacing;
  }
  out.heading = *heading;
  out.local[0] = quat_guarded_unit(quat_multiply(heading_quat(-*heading), out.local[0]));
  out.x = frame[BodyFrame::kRootX];
  out.y = frame[BodyFrame::kRootY];
  out.z = frame[BodyFrame::kRootZ];
  return EncodeResult::kOk;
}

// The raw feature frame of output e, with velocities taken from frame `prev` to frame `cur`.
void raw_features(const EncodedFrame& at, const EncodedFrame& prev, const EncodedFrame& cur,
                  std::array<double, FeatureFrame::kValues>& raw) {
  const double rate = kPoseFrameRate;
  const double c = std::cos(prev.heading);
  const double s = std::sin(prev.heading);
  const double dx = rate * (cur.x - prev.x);
  const double dz = rate * (cur.z - prev.z);
  const double turn = cur.heading - prev.heading;
  raw[0] = c * dx - s * dz;
  raw[1] = c * dz + s * dx;
  raw[2] = rate * std::atan2(std::sin(turn), std::cos(turn));
  raw[3] = 0.0;
  raw[4] = at.y;
  raw[5] = 0.0;
  raw[6] = 0.0;
  raw[7] = rate * (cur.y - prev.y);
  raw[8] = 0.0;
  for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
    const Matrix3 m = quat_to_matrix(at.local[j]);
    double* rotation = raw.data() + FeatureFrame::rotation(j);
    rotation[0] = m[0];  // m00
    rotation[1] = m[3];  // m10
    rotation[2] = m[6];  // m20
    rotation[3] = m[1];  // m01
    rotation[4] = m[4];  // m11
    rotation[5] = m[7];  // m21

    Quatd r = quat_guarded_unit(quat_multiply(cur.local[j], quat_conjugate(prev.local[j])));
    if (r[0] < 0.0) {
      r = {-r[0], -r[1], -r[2], -r[3]};
    }
    const double n = std::sqrt(r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
    const double k = n < 1e-8 ? 1.0 : std::atan2(n, r[0]) / n;
    double* velocity = raw.data() + FeatureFrame::angular_velocity(j);
    for (std::size_t a = 0; a < 3; ++a) {
      velocity[a] = 2.0 * k * rate * r[1 + a];
    }
  }
}

}  // namespace

EncodeResult body_frames_to_features(int mode, std::span<const float> frames,
                                     std::span<const float> mean, std::span<const float> deviation,
                                     std::vector<float>& out) {
  std::size_t in_count = 0;
  std::size_t out_count = 0;
  switch (mode) {
    case encode_mode::kHistory:
      in_count = 5;
      out_count = 4;
      break;
    case encode_mode::kClip:
      in_count = 13;
      out_count = 12;
      break;
    case encode_mode::kWindow:
      in_count = 4;
      out_count = 4;
      break;
    default:
      return EncodeResult::kBadMode;
  }
  if (frames.size() != in_count * BodyFrame::kValues) {
    return EncodeResult::kWrongSize;
  }
  for (const float v : frames) {
    if (!std::isfinite(v)) {
      return EncodeResult::kNonFinite;
    }
  }
  if (!statistics_usable(mean, deviation)) {
    return EncodeResult::kBadStatistics;
  }

  // Working frames on the stack: the features, written straight into `out`, are the only array.
  std::array<EncodedFrame, kMaxInputFrames> encoded;
  for (std::size_t b = 0; b < in_count; ++b) {
    const EncodeResult read =
        read_frame(frames.subspan(b * BodyFrame::kValues, BodyFrame::kValues), encoded[b]);
    if (read != EncodeResult::kOk) {
      return read;
    }
  }

  out.resize(out_count * FeatureFrame::kValues);
  std::array<double, FeatureFrame::kValues> raw{};
  // Modes 0 and 1 describe frames 1 on; mode 2 frames 0 to 3, frame 0 with the velocities of 0->1.
  const std::size_t first = mode == encode_mode::kWindow ? 0 : 1;
  for (std::size_t o = 0; o < out_count; ++o) {
    const std::size_t e = first + o;
    const std::size_t f = e == 0 ? 1 : e;
    raw_features(encoded[e], encoded[f - 1], encoded[f], raw);
    float* dst = out.data() + o * FeatureFrame::kValues;
    for (std::size_t i = 0; i < FeatureFrame::kValues; ++i) {
      const double v = (raw[i] - mean[i]) / deviation[i];
      if (!std::isfinite(v) || std::fabs(v) > kFloatMax) {
        out.clear();
        return EncodeResult::kFeatureOutOfRange;
      }
      dst[i] = static_cast<float>(v);
    }
  }
  return EncodeResult::kOk;
}

}  // namespace morvek
