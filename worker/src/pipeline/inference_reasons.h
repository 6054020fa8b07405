// Why a window, a stream step or a motion tail was refused. The texts stay inside the worker: the
// session answers "inference_failed" whatever the reason; tests read them to tell paths apart.
#pragma once

#include <string_view>

namespace morvek {

namespace window_reason {
inline constexpr std::string_view kNotLoaded = "pipeline not loaded";
inline constexpr std::string_view kShortAudio = "audio shorter than 18250 samples";
inline constexpr std::string_view kHistorySize = "history of the wrong size";
inline constexpr std::string_view kMel = "explicit_history_mel";
inline constexpr std::string_view kIndices = "explicit_history_indices";
inline constexpr std::string_view kEmbed = "explicit_history_embed";
inline constexpr std::string_view kPrefix = "explicit_history_prefix";
inline constexpr std::string_view kFaceVelocity = "explicit_history_face_velocity";
inline constexpr std::string_view kBodyVelocity = "explicit_history_body_velocity";
inline constexpr std::string_view kEuler = "explicit_history_euler";
inline constexpr std::string_view kDecoded = "explicit_history_decoded";
inline constexpr std::string_view kDenorm = "explicit_history_denorm";
inline constexpr std::string_view kModel = "explicit_history_model";
// The second branch thread could not be started (the first one has been joined).
inline constexpr std::string_view kBranchThread = "branch thread unavailable";
}  // namespace window_reason

namespace stream_reason {
inline constexpr std::string_view kArgument = "stream_argument";
inline constexpr std::string_view kNotReady = "stream_not_ready";
inline constexpr std::string_view kAudio = "stream_audio";
inline constexpr std::string_view kHistory = "stream_history";
inline constexpr std::string_view kCommand = "stream_command";
inline constexpr std::string_view kState = "stream_state";
inline constexpr std::string_view kAliasedOutput = "stream_aliased_output";
inline constexpr std::string_view kModel = "stream_model";
inline constexpr std::string_view kOutput = "stream_output";
}  // namespace stream_reason

namespace tail_reason {
inline constexpr std::string_view kModelsUnavailable = "tail_models_unavailable";
inline constexpr std::string_view kSourceInvalid = "tail_source_invalid";
inline constexpr std::string_view kSourceReconstruction = "tail_source_reconstruction";
inline constexpr std::string_view kInputInvalid = "tail_input_invalid";
inline constexpr std::string_view kPrefixInvalid = "tail_prefix_invalid";
inline constexpr std::string_view kTargetInvalid = "tail_target_invalid";
inline constexpr std::string_view kContextReconstruction = "tail_context_reconstruction";
inline constexpr std::string_view kConditionInvalid = "tail_condition_invalid";
inline constexpr std::string_view kLatentsInvalid = "tail_latents_invalid";
inline constexpr std::string_view kWindowInvalid = "tail_window_invalid";
inline constexpr std::string_view kModelFailure = "tail_model_failure";
}  // namespace tail_reason

}  // namespace morvek
