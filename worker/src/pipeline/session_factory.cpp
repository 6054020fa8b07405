// The session factory behind every create request.
#include "pipeline/session_factory.h"

#include <utility>

#include "pipeline/ort_speech_session.h"
#include "pipeline/speech_pipeline.h"
#include "resources/speech_resources.h"
#include "runtime/executable_location.h"

namespace morvek {
namespace {

// Runs three steps in order and stops at the first failure: read the program path, verify the
// resources in the folder beside it, then load a new session's pipeline. The slot is written only
// after the load succeeds, so any failure leaves the previous session in place.
MaybeError create(const OrtRuntime& runtime, const ExecutablePathReader& read_path,
                  std::unique_ptr<SpeechSession>& slot) {
  const std::optional<std::string> program = read_path();
  if (!program) {
    return Error::kWorkerUnavailable;
  }
  SpeechResources resources;
  if (MaybeError error = resource_check_error(
          verify_speech_resources(speech_resource_folder(*program), resources))) {
    return error;
  }
  auto session = std::make_unique<OrtSpeechSession>();
  std::string reason;
  // The resources are moved into the load; worker_unavailable keeps its own code, and every other
  // load reason becomes model_load_failed.
  if (!load_pipeline(runtime, session->holder(), std::move(resources), reason)) {
    return reason == load_reason::kWorkerUnavailable ? Error::kWorkerUnavailable
                                                     : Error::kModelLoadFailed;
  }
  slot = std::move(session);
  return std::nullopt;
}

}  // namespace

std::string speech_resource_folder(std::string_view executable_path) {
  return join_path(join_path(parent_folder(executable_path), "speech-resources"), "v1");
}

MaybeError create_speech_session(const OrtRuntime& runtime, const ExecutablePathReader& read_path,
                                 std::unique_ptr<SpeechSession>& slot) {
  // Any exception from reading the path, verifying or loading is answered as worker_unavailable
  // rather than leaving the factory.
  try {
    return create(runtime, read_path, slot);
  } catch (...) {
    return Error::kWorkerUnavailable;
  }
}

SessionFactory make_speech_session_factory(const OrtRuntime& runtime) {
  // The runtime is captured by reference, which is why it must outlive the returned factory.
  return [&runtime](std::unique_ptr<SpeechSession>& slot) {
    return create_speech_session(runtime, read_executable_path, slot);
  };
}

}  // namespace morvek
