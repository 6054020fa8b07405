// Model runs of the speech pipeline.
#include "pipeline/model_run.h"

#include <utility>

namespace morvek {

RuntimeResult<void> run_model(const SpeechPipeline& pipeline, SpeechModel model,
                              std::initializer_list<TensorInput> inputs,
                              std::initializer_list<const char*> names,
                              std::span<OrtValueHandle> outputs) {
  // The session is looked up first, so a pipeline with no api and a model that was never made both
  // end in the same "model not loaded" error before anything is dereferenced.
  OrtSession* session = pipeline.session(model);
  if (pipeline.api == nullptr || session == nullptr) {
    return common::fail(RuntimeError{ORT_INVALID_ARGUMENT, "model not loaded"});
  }
  // The initializer lists are viewed as spans without copying; their arrays live until this call
  // returns, which covers the whole run.
  return run_ort_session(*pipeline.api, session,
                         std::span<const TensorInput>(inputs.begin(), inputs.size()),
                         std::span<const char* const>(names.begin(), names.size()), outputs);
}

RuntimeResult<bool> read_float_output(const SpeechPipeline& pipeline, const OrtValueHandle& output,
                                      std::span<const std::int64_t> shape,
                                      std::vector<float>& out) {
  // An empty handle reads as false, the same answer as a wrong shape, not as a runtime error.
  if (output.get() == nullptr) {
    return false;
  }
  return read_float_tensor(*pipeline.api, output.get(), shape, out);
}

RuntimeResult<bool> read_index_output(const SpeechPipeline& pipeline, const OrtValueHandle& output,
                                      std::span<const std::int64_t> shape,
                                      std::vector<std::int64_t>& out) {
  if (output.get() == nullptr) {
    return false;
  }
  return read_index_tensor(*pipeline.api, output.get(), shape, out);
}

RuntimeResult<bool> run_float_model(const SpeechPipeline& pipeline, SpeechModel model,
                                    std::initializer_list<TensorInput> inputs, const char* output,
                                    std::span<const std::int64_t> shape, std::vector<float>& out) {
  OrtValueHandle result;
  // One name and a span over the one local handle, so names and outputs match in count.
  auto run = run_model(pipeline, model, inputs, {output}, std::span(&result, 1));
  // A runtime failure is passed on as the error; the handle is read only after a successful run.
  if (!run) {
    return common::fail(std::move(run.error()));
  }
  return read_float_output(pipeline, result, shape, out);
}

}  // namespace morvek
