// Running one of the pipeline's models over caller-owned buffers and reading its outputs, with the
// fixed tensor shapes the stages exchange.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "pipeline/speech_pipeline.h"
#include "runtime/ort_tensors.h"

namespace morvek {

// Shapes of the tensors of one window, the body branch and the motion tail.
namespace tensor_shape {
inline constexpr std::array<std::int64_t, 2> kAudio = {1, 18250};
inline constexpr std::array<std::int64_t, 3> kMelSpec = {1, 80, 72};
inline constexpr std::array<std::int64_t, 2> kTokenIndices = {1, 18};
inline constexpr std::array<std::int64_t, 3> kTokens = {1, 18, 256};
inline constexpr std::array<std::int64_t, 3> kBodyPoseVec = {1, 4, 558};
inline constexpr std::array<std::int64_t, 4> kHistoryEmbed = {1, 4, 8, 256};
inline constexpr std::array<std::int64_t, 3> kPrefixTokens = {1, 8, 256};
inline constexpr std::array<std::int64_t, 1> kScalar = {1};
inline constexpr std::array<std::int64_t, 3> kFaceLatent = {1, 12, 52};
inline constexpr std::array<std::int64_t, 3> kFaceHistory = {1, 4, 52};
inline constexpr std::array<std::int64_t, 3> kBodyLatent = {1, 9, 32};
inline constexpr std::array<std::int64_t, 3> kDecodedBody = {1, 12, 558};
inline constexpr std::array<std::int64_t, 2> kRootXz = {1, 2};
inline constexpr std::array<std::int64_t, 2> kRootYaw = {1, 1};
inline constexpr std::array<std::int64_t, 2> kStrength = {1, 2};
inline constexpr std::array<std::int64_t, 3> kTailLatents = {1, 45, 32};
inline constexpr std::array<std::int64_t, 2> kRootCondition = {1, 3};
}  // namespace tensor_shape

// Element counts of those tensors.
inline constexpr std::size_t kMelValues = 80 * 72;
inline constexpr std::size_t kTokenCount = 18;
inline constexpr std::size_t kTokenWidth = 256;
inline constexpr std::size_t kTokenValues = kTokenCount * kTokenWidth;  // 4608
inline constexpr std::size_t kBodyPoseVecValues = 4 * 558;              // 2232
inline constexpr std::size_t kPrefixValues = 8 * 256;                   // 2048
inline constexpr std::size_t kHistoryEmbedValues = 4 * 8 * 256;         // 8192
inline constexpr std::size_t kFaceLatentValues = 12 * 52;               // 624
inline constexpr std::size_t kFaceHistoryValues = 4 * 52;               // 208
inline constexpr std::size_t kBodyLatentValues = 9 * 32;                // 288
inline constexpr std::size_t kDecodedBodyValues = 12 * 558;             // 6696
inline constexpr std::size_t kTailLatentValues = 45 * 32;               // 1440
inline constexpr std::size_t kRootConditionValues = 3;

// A float input over the caller's buffer.
inline TensorInput float_input(const char* name, const float* data,
                               std::span<const std::int64_t> shape) {
  return TensorInput{name, data, shape, TensorElement::kFloat};
}

// An int64 input over the caller's buffer.
inline TensorInput int64_input(const char* name, const std::int64_t* data,
                               std::span<const std::int64_t> shape) {
  return TensorInput{name, data, shape, TensorElement::kInt64};
}

// Runs `model` of the pipeline; its outputs are given to `outputs` in the order of `names`. A model
// that was never made, or any failure of the runtime, is the error.
RuntimeResult<void> run_model(const SpeechPipeline& pipeline, SpeechModel model,
                              std::initializer_list<TensorInput> inputs,
                              std::initializer_list<const char*> names,
                              std::span<OrtValueHandle> outputs);

// read_float_tensor on one output of a run.
RuntimeResult<bool> read_float_output(const SpeechPipeline& pipeline, const OrtValueHandle& output,
                                      std::span<const std::int64_t> shape, std::vector<float>& out);

// read_index_tensor on one output of a run.
RuntimeResult<bool> read_index_output(const SpeechPipeline& pipeline, const OrtValueHandle& output,
                                      std::span<const std::int64_t> shape,
                                      std::vector<std::int64_t>& out);

// Runs `model` with `inputs` and reads its one float output `output` as `shape` into `out`: true
// when it came back with that exact shape and every value finite.
RuntimeResult<bool> run_float_model(const SpeechPipeline& pipeline, SpeechModel model,
                                    std::initializer_list<TensorInput> inputs, const char* output,
                                    std::span<const std::int64_t> shape, std::vector<float>& out);

}  // namespace morvek
