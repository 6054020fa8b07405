// The body branch's sampler, decoder and denormalisation, and the shared history prefix step.
#include "pipeline/body_branch.h"

#include <cmath>

#include "pipeline/flow_schedule.h"
#include "pipeline/generation_config.h"
#include "pipeline/inference_reasons.h"
#include "pipeline/model_run.h"
#include "pose/feature_decoder.h"
#include "pose/feature_frame.h"

namespace morvek {
namespace {

// The branch proper; returns the reason it failed, or an empty view.
std::string_view sample_body(const SpeechPipeline& pipeline, const BodyBranchInputs& in,
                             NoiseGenerator& noise, BodyBranchBuffers& work,
                             std::vector<float>* raw_out, std::vector<float>& body_out) {
  // The latent lives in `work`, so after the first window the resize finds its capacity in place.
  // 288 is an even count, so a generator that starts the window without a cached normal also ends
  // it without one.
  std::vector<float>& x = work.x;
  x.resize(kBodyLatentValues);
  for (float& value : x) {
    value = draw_standard_normal(noise);
  }

  std::vector<float>& velocity = work.velocity;
  // With 4 steps the model sees t = 0.001, 0.25075, 0.5005 and 0.75025, and the last step ends at
  // flow_time(4, 4) = 1.0.
  for (int u = 0; u < in.steps; ++u) {
    const float t = flow_time(u, in.steps);
    // dt is the difference of two schedule times, so x advances exactly from the time the model
    // was given to the time the next call receives.
    const float dt = flow_time(u + 1, in.steps) - t;
    auto read = run_float_model(
        pipeline, SpeechModel::kBodyDenoiser,
        {float_input("x_t", x.data(), tensor_shape::kBodyLatent),
         float_input("t", &t, tensor_shape::kScalar),
         float_input("prefix_tokens", in.prefix_tokens.data(), tensor_shape::kPrefixTokens),
         float_input("q_hubert", in.q_hubert.data(), tensor_shape::kTokens),
         float_input("q_beats", in.q_beats.data(), tensor_shape::kTokens),
         int64_input("style_ids", in.style, tensor_shape::kScalar),
         float_input("cmd_root_xz", in.cmd_root_xz.data(), tensor_shape::kRootXz),
         float_input("cmd_root_yaw", in.cmd_root_yaw.data(), tensor_shape::kRootYaw),
         float_input("cmd_strength", in.cmd_strength.data(), tensor_shape::kStrength)},
        "velocity", tensor_shape::kBodyLatent, velocity);
    // An empty result is a runtime failure. A false value is an output of the wrong type or shape,
    // or one with a value that is not finite.
    if (!read) {
      return window_reason::kModel;
    }
    if (!*read) {
      return window_reason::kBodyVelocity;
    }
    // x is updated in place and feeds the next step's call. A value that is not finite stops the
    // loop before the decoder runs.
    if (!euler_step(x, velocity, dt)) {
      return window_reason::kEuler;
    }
  }

  std::vector<float>& decoded = work.decoded;
  // The decoder gets the final latent and the same prefix tokens that conditioned every denoiser
  // step.
  auto read = run_body_decoder(pipeline, x, in.prefix_tokens, decoded);
  if (!read) {
    return window_reason::kModel;
  }
  if (!*read) {
    return window_reason::kDecoded;
  }
  // Each of the 12 frames in the 6696 values holds FeatureFrame::kValues values, and k picks that
  // value's statistic. For example, with 558 values per frame, i = 560 gives k = 2. The mean and
  // deviation arrays therefore need at least that many entries.
  const std::vector<float>& mean = pipeline.body_mean;
  const std::vector<float>& deviation = pipeline.body_std;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const std::size_t k = i % FeatureFrame::kValues;
    decoded[i] = deviation[k] * decoded[i] + mean[k];
    // The loop stops at the first value that is not finite. `decoded` may then be partly
    // denormalised, but it lives only in `work`.
    if (!std::isfinite(decoded[i])) {
      return window_reason::kDenorm;
    }
  }

  // Swapping hands the decoded storage to the caller and puts the caller's old array in `work`, so
  // nothing is copied. `body_out` is not written on this path.
  if (raw_out != nullptr) {
    raw_out->swap(decoded);
  } else {
    // The denormalised features stay in `work.decoded` for the next window to reuse.
    features_to_body_frames_from_origin(decoded, kChunkFrames, body_out);
  }
  return {};
}

}  // namespace

// On success `reason` is not touched, so any text already in it stays.
void run_body_branch(const SpeechPipeline& pipeline, const BodyBranchInputs& inputs,
                     NoiseGenerator& noise, BodyBranchBuffers& work, std::string& reason,
                     std::vector<float>* raw_out, std::vector<float>& body_out) {
  try {
    const std::string_view failure = sample_body(pipeline, inputs, noise, work, raw_out, body_out);
    if (!failure.empty()) {
      reason = failure;
    }
  } catch (...) {
    reason = window_reason::kModel;
  }
}

RuntimeResult<bool> run_body_embedding(const SpeechPipeline& pipeline,
                                       std::span<const float> history, std::vector<float>& out) {
  // A wrong size is reported as false before any model runs, the same way a bad output is.
  if (history.size() != kBodyPoseVecValues) {
    return false;
  }
  // This intermediate is a local vector, so unlike the branch buffers it is allocated on every
  // call.
  std::vector<float> embed;
  auto read =
      run_float_model(pipeline, SpeechModel::kBodyEmbedding,
                      {float_input("body_pose_vec", history.data(), tensor_shape::kBodyPoseVec)},
                      "history_embed", tensor_shape::kHistoryEmbed, embed);
  // A runtime error or a false result from the embedding is returned as it is, and the pooler
  // never runs.
  if (!read || !*read) {
    return read;
  }
  return run_float_model(pipeline, SpeechModel::kBodyPrefixPooler,
                         {float_input("history_embed", embed.data(), tensor_shape::kHistoryEmbed)},
                         "prefix_tokens", tensor_shape::kPrefixTokens, out);
}

RuntimeResult<bool> run_body_decoder(const SpeechPipeline& pipeline, std::span<const float> latent,
                                     std::span<const float> prefix_tokens,
                                     std::vector<float>& out) {
  // Both sizes are checked before the model call, so the raw pointers passed as inputs cover the
  // full tensor shapes.
  if (latent.size() != kBodyLatentValues || prefix_tokens.size() != kPrefixValues) {
    return false;
  }
  return run_float_model(
      pipeline, SpeechModel::kBodyDec,
      {float_input("z", latent.data(), tensor_shape::kBodyLatent),
       float_input("prefix_tokens", prefix_tokens.data(), tensor_shape::kPrefixTokens)},
      "decoded_body", tensor_shape::kDecodedBody, out);
}

}  // namespace morvek
