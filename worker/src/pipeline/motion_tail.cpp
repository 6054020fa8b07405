// The motion tail: encoding the request's frames, the tail models, decoding from the history's
// root, and the smoothing and blend into the source clip's rotations.
#include "pipeline/motion_tail.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "pipeline/body_branch.h"
#include "pipeline/inference_reasons.h"
#include "pipeline/model_run.h"
#include "pose/feature_decoder.h"
#include "pose/feature_encoder.h"
#include "pose/root_state.h"
#include "pose/rotation.h"
#include "pose/rotation_smoothing.h"
#include "protocol/finite_values.h"

namespace morvek {
namespace {

// Values of one body frame (2135 / 5 = 427, from the header's history count) and of one feature
// frame (2232 / 4 = 558).
constexpr std::size_t kFrameValues = BodyFrame::kValues;
constexpr std::size_t kFeatureValues = FeatureFrame::kValues;
constexpr std::size_t kTargetFrame = 1;  // the source frame whose rotations the tail ends on
constexpr int kSmoothingWindow = 6;
constexpr int kBlendStart = 24;
// One bit per joint: with the 61 joints of the header's 244 target values, 1 << 61 minus 1 sets
// bits 0 to 60; kJoints must stay below 64 for the shift to be defined.
constexpr std::uint64_t kAllJoints = (std::uint64_t{1} << BodyFrame::kJoints) - 1;

// The models the tail runs.
constexpr std::array<SpeechModel, 5> kTailModels = {
    SpeechModel::kBodyEnc, SpeechModel::kInbetweenC5, SpeechModel::kBodyEmbedding,
    SpeechModel::kBodyPrefixPooler, SpeechModel::kBodyDec};

// Divisors of the root condition, as the in-between model was trained with them.
constexpr float kRootForwardScale = 0.0833f;
constexpr float kRootSidewaysScale = 0.1544f;
constexpr float kRootTurnScale = 0.3237f;

// std x value + mean, value by value in float, with the statistics of the feature index.
std::vector<float> denormalise(std::span<const float> features, std::span<const float> mean,
                               std::span<const float> deviation) {
  // Feature position i uses statistics index i % 558, so every frame shares the same per-position
  // mean and deviation: i = 600 uses index 42.
  std::vector<float> out(features.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t k = i % kFeatureValues;
    out[i] = deviation[k] * features[i] + mean[k];
  }
  return out;
}

// The mean must be finite and every deviation finite and strictly positive; a zero deviation would
// map every value of its position onto the mean.
bool statistics_usable(std::span<const float> mean, std::span<const float> deviation) {
  if (mean.size() != kFeatureValues || deviation.size() != kFeatureValues || !all_finite(mean)) {
    return false;
  }
  return std::all_of(deviation.begin(), deviation.end(),
                     [](float d) { return std::isfinite(d) && d > 0.0f; });
}

// Steps 2 to 7 of the tail inference. Returns the reason of a refusal, or an empty view; a
// runtime failure is the error.
RuntimeResult<std::string_view> infer(const SpeechPipeline& p, std::span<float> block,
                                      TailInference& out, std::span<const float> history,
                                      std::span<const float> source) {
  // All five views point into `block`, so writing `end` and `root` below fills the block's E and R
  // parts in place.
  const auto part = [&](std::size_t at, std::size_t count) { return block.subspan(at, count); };
  const std::span<const float> still = part(tail_block::kStill, tail_block::kWindowValues);
  const std::span<const float> clip = part(tail_block::kSource, kDecodedBodyValues);
  const std::span<const float> start = part(tail_block::kHistory, tail_block::kWindowValues);
  const std::span<float> end = part(tail_block::kEnd, tail_block::kWindowValues);
  const std::span<float> root = part(tail_block::kRoot, kRootConditionValues);

  std::vector<float> still_prefix;
  // The prefix of the still history conditions both the encoding and the decoding of the target.
  auto read = run_body_embedding(p, still, still_prefix);
  if (!read) {
    return common::fail(std::move(read.error()));
  }
  if (!*read) {
    return tail_reason::kPrefixInvalid;
  }

  // The target: the source clip encoded against the still history, then decoded again.
  std::vector<float> z;
  // The 12 normalised source frames are encoded against the still prefix into a 9 x 32 latent.
  read = run_float_model(
      p, SpeechModel::kBodyEnc,
      {float_input("body_feats", clip.data(), tensor_shape::kDecodedBody),
       float_input("prefix_tokens", still_prefix.data(), tensor_shape::kPrefixTokens)},
      "z", tensor_shape::kBodyLatent, z);
  if (!read) {
    return common::fail(std::move(read.error()));
  }
  std::vector<float> target;
  // The decoder runs only on a usable latent. A false from either step reaches the single
  // kTargetInvalid refusal, while a runtime error from either is passed on.
  if (*read) {
    read = run_body_decoder(p, z, still_prefix, target);
    if (!read) {
      return common::fail(std::move(read.error()));
    }
  }
  if (!*read) {
    return tail_reason::kTargetInvalid;
  }

  std::vector<float> end_frames;
  std::vector<float> end_features;
  std::array<float, 3> condition{};
  // The end window is rebuilt from the target, then placed relative to the history's root. Any
  // refusal in either step gives the same reason.
  if (!reconstruct_tail_context(target, source, p.body_mean, p.body_std, end_frames,
                                end_features) ||
      !tail_root_condition(history, end_frames, condition)) {
    return tail_reason::kContextReconstruction;
  }
  // E is written before the embeddings below, because the end embedding reads it through `end`.
  // The 2232 encoded values and the 3 condition values fill E and R exactly.
  std::copy(end_features.begin(), end_features.end(), end.begin());
  std::copy(condition.begin(), condition.end(), root.begin());

  std::vector<float> start_prefix;
  std::vector<float> end_prefix;
  // The start embedding comes from the history window B, the end embedding from the filled E. The
  // second runs only after the first succeeded.
  read = run_body_embedding(p, start, start_prefix);
  if (read && *read) {
    read = run_body_embedding(p, end, end_prefix);
  }
  if (!read) {
    return common::fail(std::move(read.error()));
  }
  if (!*read) {
    return tail_reason::kConditionInvalid;
  }

  // A zero latent input of 45 x 32 means no noise enters the in-between model, which keeps the
  // tail deterministic.
  const std::vector<float> x(kTailLatentValues, 0.0f);
  std::vector<float> latents;
  read = run_float_model(
      p, SpeechModel::kInbetweenC5,
      {float_input("x", x.data(), tensor_shape::kTailLatents),
       float_input("root_cond", root.data(), tensor_shape::kRootCondition),
       float_input("start_window_cond", start_prefix.data(), tensor_shape::kPrefixTokens),
       float_input("end_window_cond", end_prefix.data(), tensor_shape::kPrefixTokens)},
      "latents", tensor_shape::kTailLatents, latents);
  if (!read) {
    return common::fail(std::move(read.error()));
  }
  if (!*read) {
    return tail_reason::kLatentsInvalid;
  }

  // Five segments, each conditioned on the last four frames of the one before.
  std::vector<float> tail;
  tail.reserve(kTailFrames * kFeatureValues);
  // The first segment is conditioned on the history window B.
  std::vector<float> window(start.begin(), start.end());
  for (std::size_t m = 0; m < kTailSegments; ++m) {
    std::vector<float> prefix;
    std::vector<float> segment;
    read = run_body_embedding(p, window, prefix);
    if (read && *read) {
      // Segment m decodes latent rows m * 288 to m * 288 + 287: m = 2 uses values 576 to 863 of
      // the 1440.
      read = run_body_decoder(
          p, std::span<const float>(latents).subspan(m * kBodyLatentValues, kBodyLatentValues),
          prefix, segment);
    }
    if (!read) {
      return common::fail(std::move(read.error()));
    }
    if (!*read) {
      return tail_reason::kWindowInvalid;
    }
    tail.insert(tail.end(), segment.begin(), segment.end());
    // The next window is the last kWindowValues (4 feature frames) of this segment, so a segment
    // must hold at least that many values.
    window.assign(segment.end() - static_cast<std::ptrdiff_t>(tail_block::kWindowValues),
                  segment.end());
  }

  // `out` is filled only here, after every segment decoded. An empty view signals success to the
  // caller.
  out.target = std::move(target);
  out.tail = std::move(tail);
  return std::string_view{};
}

}  // namespace

bool generate_motion_tail(const PipelineHolder& holder, std::span<const float> history,
                          std::span<const float> source, std::vector<float>& result,
                          std::string& reason) {
  const SpeechPipeline* p = holder.pipeline.get();
  // Only the loaded flag and the pointer are checked here; run_tail_inference checks each of the
  // five sessions.
  if (!holder.loaded || p == nullptr) {
    reason = tail_reason::kModelsUnavailable;
    return false;
  }
  // The history must hold 5 x 427 = 2135 values and the source 13 x 427 = 5551.
  if (history.size() != kTailHistoryFrames * kFrameValues ||
      source.size() != kTailSourceFrames * kFrameValues) {
    reason = tail_reason::kSourceInvalid;
    return false;
  }

  // A still history: five copies of the clip's first frame.
  std::vector<float> still;
  still.reserve(kTailHistoryFrames * kFrameValues);
  // Five copies of source frame 0 describe standing still at the clip's start; this is the still
  // history A.
  for (std::size_t k = 0; k < kTailHistoryFrames; ++k) {
    still.insert(still.end(), source.begin(), source.begin() + kFrameValues);
  }
  std::vector<float> a;
  std::vector<float> b;
  std::vector<float> c;
  // The still and real histories are encoded in history mode (5 frames to 4 feature frames) and
  // the source in clip mode (13 to 12). Any refusal is reported as an invalid source.
  if (body_frames_to_features(encode_mode::kHistory, still, p->body_mean, p->body_std, a) !=
          EncodeResult::kOk ||
      body_frames_to_features(encode_mode::kHistory, history, p->body_mean, p->body_std, b) !=
          EncodeResult::kOk ||
      body_frames_to_features(encode_mode::kClip, source, p->body_mean, p->body_std, c) !=
          EncodeResult::kOk) {
    reason = tail_reason::kSourceInvalid;
    return false;
  }
  // The block starts zeroed, so E and R pass the finite check before the inference fills them. The
  // copies follow the offsets kStill, kSource and kHistory.
  std::vector<float> block(tail_block::kValues, 0.0f);
  std::copy(a.begin(), a.end(), block.begin() + tail_block::kStill);
  std::copy(c.begin(), c.end(), block.begin() + tail_block::kSource);
  std::copy(b.begin(), b.end(), block.begin() + tail_block::kHistory);

  TailInference inference;
  // On failure run_tail_inference has already set `reason`.
  if (!run_tail_inference(holder, block, inference, reason, history, source)) {
    return false;
  }

  // Tail frame 0 stands on the history's last root; every later frame integrates from there.
  const std::vector<float> features = denormalise(inference.tail, p->body_mean, p->body_std);
  std::optional<RootState> root = root_state_from_history(history);
  std::vector<float> frames;
  std::vector<float> smoothed;
  // The 60 frames are decoded from the history's root. They are then smoothed toward source frame
  // 1's rotations, with a window of 6 over every joint and 24 passed as the blend start.
  if (!root || !feature_frames_to_body_frames(features, kTailFrames, *root, frames) ||
      !smooth_frames(frames, tail_target_rotations(source), kSmoothingWindow, kAllJoints,
                     kBlendStart, smoothed)) {
    reason = tail_reason::kSourceReconstruction;
    return false;
  }
  // `result` is written only on success; every failure leaves it as it was.
  result = std::move(smoothed);
  reason.clear();
  return true;
}

bool run_tail_inference(const PipelineHolder& holder, std::span<float> block, TailInference& out,
                        std::string& reason, std::span<const float> history,
                        std::span<const float> source) {
  const SpeechPipeline* p = holder.pipeline.get();
  // Every one of the five tail sessions and the api must exist before the block is looked at.
  const bool models_loaded = p != nullptr && p->api != nullptr &&
                             std::all_of(kTailModels.begin(), kTailModels.end(),
                                         [&](SpeechModel m) { return p->session(m) != nullptr; });
  if (!models_loaded) {
    reason = tail_reason::kModelsUnavailable;
    return false;
  }
  // Zeros in E and R pass this check; a NaN anywhere in A, B or C is refused before any model
  // runs.
  if (block.size() != tail_block::kValues || !all_finite(block)) {
    reason = tail_reason::kInputInvalid;
    return false;
  }
  try {
    TailInference result;
    const RuntimeResult<std::string_view> failure = infer(*p, block, result, history, source);
    if (!failure || !failure->empty()) {
      // A runtime error carries no reason string of its own, so it is reported as a model failure.
      // A refusal carries its own reason.
      reason = failure ? *failure : tail_reason::kModelFailure;
      return false;
    }
    // `out` is replaced only on full success; a refusal or an exception leaves the caller's value
    // untouched.
    out = std::move(result);
  } catch (...) {
    // An allocation failure inside a model step, for example.
    reason = tail_reason::kModelFailure;
    return false;
  }
  reason.clear();
  return true;
}

bool reconstruct_tail_context(std::span<const float> decoded_target, std::span<const float> source,
                              std::span<const float> mean, std::span<const float> deviation,
                              std::vector<float>& frames_out, std::vector<float>& features_out) {
  // The target must hold exactly 12 x 558 = 6696 values.
  if (decoded_target.size() != kDecodedBodyValues ||
      !validate_body_frames(source, kTailSourceFrames) || !statistics_usable(mean, deviation)) {
    return false;
  }
  const std::vector<float> target = denormalise(decoded_target, mean, deviation);
  if (!all_finite(target)) {
    return false;
  }
  // The 12 target frames are decoded from the root state of source frame 0, so they stand where
  // the clip starts.
  std::optional<RootState> root = root_state_from_frame(source.first(kFrameValues));
  std::vector<float> frames;
  if (!root || !feature_frames_to_body_frames(target, kChunkFrames, *root, frames)) {
    return false;
  }
  // Only the first 4 decoded frames (4 x 427 = 1708 values) are kept. Window mode turns them into
  // 2232 feature values.
  frames.resize(4 * kFrameValues);
  std::vector<float> features;
  if (body_frames_to_features(encode_mode::kWindow, frames, mean, deviation, features) !=
      EncodeResult::kOk) {
    return false;
  }
  // Both outputs are written only after every step succeeded.
  frames_out = std::move(frames);
  features_out = std::move(features);
  return true;
}

bool tail_root_condition(std::span<const float> history, std::span<const float> frames,
                         std::array<float, 3>& out) {
  if (!validate_body_frames(history, kTailHistoryFrames) || !validate_body_frames(frames, 4)) {
    return false;
  }
  // `a` is the history's root (frame 4 per the header) and `b` is the root of reconstructed frame
  // 0.
  const std::optional<RootState> a = root_state_from_history(history);
  const std::optional<RootState> b = root_state_from_frame(frames.first(kFrameValues));
  if (!a || !b) {
    return false;
  }
  // The world displacement is rotated into the history's heading. At heading 0, forward is dx and
  // sideways is dz; at heading pi/2 (c = 0, s = 1), forward is -dz and sideways is dx.
  const double c = std::cos(a->heading);
  const double s = std::sin(a->heading);
  const double dx = b->root_x - a->root_x;
  const double dz = b->root_z - a->root_z;
  const double turn = b->heading - a->heading;
  const std::array<float, 3> condition = {
      static_cast<float>((c * dx - s * dz) * 0.5 / static_cast<double>(kRootForwardScale)),
      static_cast<float>((c * dz + s * dx) * 0.5 / static_cast<double>(kRootSidewaysScale)),
      static_cast<float>(std::atan2(std::sin(turn), std::cos(turn)) * 0.5 /
                         static_cast<double>(kRootTurnScale)),
  };
  // A non-finite value refuses the condition, and `out` keeps its old value.
  if (!all_finite(condition)) {
    return false;
  }
  out = condition;
  return true;
}

std::vector<float> tail_target_rotations(std::span<const float> source) {
  // At least two source frames (854 values) are needed to reach frame 1.
  if (source.size() < (kTargetFrame + 1) * kFrameValues) {
    return {};
  }
  // Frame 1 starts at value 427; its quaternions start kQuaternions further in.
  const auto first = source.begin() + static_cast<std::ptrdiff_t>(kTargetFrame * kFrameValues +
                                                                  BodyFrame::kQuaternions);
  std::vector<float> target(first, first + 4 * BodyFrame::kJoints);
  // The frame check lets a norm up to 0.001 off 1 through, the smoothing's unit check only a
  // squared norm within 0.002 of 1: a norm between about 1.0009995 and 1.001 passes the first and
  // fails the second. Only such a quaternion is renormalised, so every target the smoothing
  // already accepts is used bit for bit as sent.
  for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
    // A fixed-extent view over joint j's four floats, so normalize_quat rewrites the copy in
    // place.
    const std::span<float, 4> q(target.data() + 4 * j, 4);
    if (!quat_is_unit(q)) {
      normalize_quat(q);
    }
  }
  return target;
}

}  // namespace morvek
