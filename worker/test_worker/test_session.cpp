// The test worker's deterministic speech session.
#include "test_session.h"

#include <cmath>
#include <memory>

#include "protocol/ani2_frame.h"

namespace morvek::test_worker {
namespace {

// 183 plain values plus 61 quaternions of 4 values give 427 values per body frame; the
// static_assert ties this to kBodyValuesPerFrame.
constexpr std::size_t kPlainBodyValues = 183;  // root position and 60 bone offsets
constexpr std::size_t kQuaternions = 61;
static_assert(kPlainBodyValues + 4 * kQuaternions == kBodyValuesPerFrame);

// A rotation of `angle` radians about one axis: (cos, sin) on the chosen pair, unit by
// construction.
void put_unit_quaternion(float* q, double angle, std::size_t axis) {
  // Since cos² + sin² = 1, the quaternion is unit. Axis 0, 1 or 2 puts the sine in q[1], q[2] or
  // q[3], and larger axes wrap, so axis 4 uses q[2].
  q[0] = static_cast<float>(std::cos(angle));
  q[1] = 0.0f;
  q[2] = 0.0f;
  q[3] = 0.0f;
  q[1 + axis % 3] = static_cast<float>(std::sin(angle));
}

class TestSession final : public SpeechSession {
 public:
  // configure, reset and start_stream accept anything and change nothing; only windows_ changes
  // between calls.
  MaybeError configure(const GenerationSettings&) override { return std::nullopt; }
  void reset() override {}
  MaybeError initialize_history(std::span<const float>, std::span<const float>,
                                std::span<const float>, FramesOut& frames_out) override {
    // initialize_history and stream_step share one counter, so the n-th window either produces,
    // counted from 0, is window_frames(n).
    frames_out = window_frames(windows_++);
    return std::nullopt;
  }
  MaybeError start_stream(std::span<const float>, std::span<const float>) override {
    return std::nullopt;
  }
  MaybeError stream_step(std::span<const float>, FramesOut& frames_out) override {
    frames_out = window_frames(windows_++);
    return std::nullopt;
  }
  MaybeError tail(std::span<const float>, std::span<const float> remaining,
                  std::vector<float>& tail_out) override {
    tail_out = tail_frames(remaining);
    return std::nullopt;
  }

 private:
  std::uint64_t windows_ = 0;
};

}  // namespace

// Face values are ((n*7 + j) mod 101) / 100, so they stay within 0 to 1; for example, n = 1, j = 0
// gives 0.07. Plain body values are n + f/16 + i/1024, so each value shows its window, frame and
// index.
FramesOut window_frames(std::uint64_t n) {
  FramesOut frames;
  frames.face.resize(kPoseFrameCount * kFaceValuesPerFrame);
  for (std::size_t j = 0; j < frames.face.size(); ++j) {
    frames.face[j] = static_cast<float>((n * 7 + j) % 101) / 100.0f;
  }
  frames.body.resize(kPoseFrameCount * kBodyValuesPerFrame);
  for (std::size_t f = 0; f < kPoseFrameCount; ++f) {
    float* frame = frames.body.data() + f * kBodyValuesPerFrame;
    for (std::size_t i = 0; i < kPlainBodyValues; ++i) {
      frame[i] =
          static_cast<float>(n) + static_cast<float>(f) / 16.0f + static_cast<float>(i) / 1024.0f;
    }
    for (std::size_t q = 0; q < kQuaternions; ++q) {
      // Angles advance by 0.01 radian per frame across windows, offset by the quaternion's index.
      put_unit_quaternion(frame + kPlainBodyValues + 4 * q,
                          0.01 * static_cast<double>(n * kPoseFrameCount + f + q), q);
    }
  }
  return frames;
}

std::vector<float> tail_frames(std::span<const float> source_frames) {
  std::vector<float> tail(kTailFrameCount * kBodyValuesPerFrame);
  // The last kBodyValuesPerFrame values are taken as the final source frame. With fewer values,
  // the plain part starts from zero.
  const float* last = source_frames.size() >= kBodyValuesPerFrame
                          ? source_frames.data() + source_frames.size() - kBodyValuesPerFrame
                          : nullptr;
  for (std::size_t k = 0; k < kTailFrameCount; ++k) {
    float* frame = tail.data() + k * kBodyValuesPerFrame;
    for (std::size_t i = 0; i < kPlainBodyValues; ++i) {
      // Tail frame k adds 0.001*(k+1), for example 0.001 for the first frame, so the tail drifts
      // steadily from the last frame.
      frame[i] = (last != nullptr ? last[i] : 0.0f) + 0.001f * static_cast<float>(k + 1);
    }
    for (std::size_t q = 0; q < kQuaternions; ++q) {
      // The axis is shifted by one relative to window_frames, and the angle steps by 0.02 per
      // frame.
      put_unit_quaternion(frame + kPlainBodyValues + 4 * q, 0.02 * static_cast<double>(k + q),
                          q + 1);
    }
  }
  return tail;
}

SessionFactory test_session_factory() {
  // Each call puts a fresh session in the slot, so its window counter starts again at 0.
  return [](std::unique_ptr<SpeechSession>& slot) -> MaybeError {
    slot = std::make_unique<TestSession>();
    return std::nullopt;
  };
}

}  // namespace morvek::test_worker
