// The session factory: finds the resource folder beside the program, verifies the resources and
// loads a new session's pipeline from them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/speech_session.h"
#include "runtime/ort_runtime.h"

namespace morvek {

// Gives the running program's path, or nothing when it cannot be read whole.
using ExecutablePathReader = std::function<std::optional<std::string>()>;

// The speech resource folder of a worker program: its folder, then "speech-resources", then "v1".
std::string speech_resource_folder(std::string_view executable_path);

// Makes a session for a new context and puts it in `slot` (replacing any session there). Codes:
// an unreadable program path "worker_unavailable"; verification as it decides ("resource_missing",
// "invalid_binding", "model_load_failed", "worker_unavailable"); a load that fails
// "model_load_failed", or "worker_unavailable" when the runtime is missing or anything else went
// wrong. On failure the slot is left as it was.
MaybeError create_speech_session(const OrtRuntime& runtime, const ExecutablePathReader& read_path,
                                 std::unique_ptr<SpeechSession>& slot);

// The factory the dispatcher is bound to: create_speech_session with the program's real path.
// `runtime` must outlive the factory.
SessionFactory make_speech_session_factory(const OrtRuntime& runtime);

}  // namespace morvek
