// The motion tail: 60 body frames that lead from the end of the speech animation into a given
// source clip, from the in-between model's five segment latents.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "pipeline/speech_pipeline.h"
#include "pose/body_frame.h"
#include "pose/feature_frame.h"

namespace morvek {

inline constexpr std::size_t kTailHistoryFrames = 5;
inline constexpr std::size_t kTailSourceFrames = 13;
inline constexpr std::size_t kTailFrames = 60;
inline constexpr std::size_t kTailSegments = 5;

// The tail input block, all feature frames normalised:
//
//   index   count  content
//   0       2232   A: 4 feature frames of a still history (5 copies of source frame 0, mode 0)
//   2232    6696   C: 12 feature frames of the source (its 13 frames, mode 1)
//   8928    2232   B: 4 feature frames of the history (its 5 frames, mode 0)
//   11160   2232   E: 4 feature frames of the end window, zero until the inference fills them
//   13392   3      R: the root condition, zero until the inference fills it
//   13395   end
namespace tail_block {
inline constexpr std::size_t kStill = 0;
inline constexpr std::size_t kSource = 2232;
inline constexpr std::size_t kHistory = 8928;
inline constexpr std::size_t kEnd = 11160;
inline constexpr std::size_t kRoot = 13392;
inline constexpr std::size_t kValues = 13395;
inline constexpr std::size_t kWindowValues = 4 * FeatureFrame::kValues;
}  // namespace tail_block

// What run_tail_inference hands back: the decoded target T (12 normalised feature frames) and the
// 60 normalised feature frames of the tail.
struct TailInference {
  std::vector<float> target;
  std::vector<float> tail;
};

// The body of the tail operation: `history` 5 body frames (2135 values), `source` 13 (5551). On
// success `result` holds 60 body frames (25620 values) and `reason` is emptied; on failure only
// `reason` is set. Deterministic: no noise, the stream state is not touched.
bool generate_motion_tail(const PipelineHolder& holder, std::span<const float> history,
                          std::span<const float> source, std::vector<float>& result,
                          std::string& reason);

// Runs the tail's models over `block` (13395 values, laid out above), filling its E and R parts.
// `history` and `source` are the request's frames.
bool run_tail_inference(const PipelineHolder& holder, std::span<float> block, TailInference& out,
                        std::string& reason, std::span<const float> history,
                        std::span<const float> source);

// The end window from the decoded target: T denormalised, decoded into 12 body frames from the
// root state of source frame 0; `frames_out` receives the first 4 of them (1708 values) and
// `features_out` those 4 encoded in mode 2 (2232 values). False for a T of the wrong size, a
// source that fails the frame check, unusable statistics or any refused step.
bool reconstruct_tail_context(std::span<const float> decoded_target, std::span<const float> source,
                              std::span<const float> mean, std::span<const float> deviation,
                              std::vector<float>& frames_out, std::vector<float>& features_out);

// The root condition: where reconstructed frame 0 stands and faces relative to history frame 4,
// scaled. False when either run of frames fails the frame check, a root state cannot be read or
// a value is not finite.
bool tail_root_condition(std::span<const float> history, std::span<const float> frames,
                         std::array<float, 3>& out);

// The rotations the tail ends on: the 61 quaternions of source frame 1 (244 values; none when the
// source is shorter). A quaternion that fails the smoothing's unit check (squared norm within 0.002
// of 1) is renormalised, as a norm the frame check accepts (within 0.001 of 1) can still fail it;
// every other one is copied as it is.
std::vector<float> tail_target_rotations(std::span<const float> source);

}  // namespace morvek
