// The streaming animation commands on the PcmPort: start, push, push_pose, finish, finish_pose,
// drain_pose and cancel, with their arguments as the dispatcher hands them over.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation_pcm/pcm_port.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "kit/asio.h"
#include "lib/app.h"
#include "platform/shell/invoke.h"

namespace client::animation {

using platform::shell::Reply;

// `streamKind`: "realtime" is the only value.
enum class PcmStreamKind { realtime };

// The optional start arguments as read from their JSON values. A value of the wrong shape is the
// command layer's refusal (its readable text), not one of the command's codes.
struct PcmStartArguments {
  std::optional<GenerationSettings> generation_config;
  struct History {
    std::vector<float> source;
    std::vector<float> face;
  };
  std::optional<History> initial_history;
  std::optional<PcmStreamKind> stream_kind;
};

// `generationConfig`: an object with exactly bodySteps, faceSteps, bodyStyle, faceStyle and seed,
// or an array of the five; each a signed 32-bit integer. `initialHistory`: an object with exactly
// source and face, or an array [source, face]; each an array of numbers read as floats.
common::Expected<PcmStartArguments, std::string> read_pcm_start_arguments(
    const std::optional<common::JsonValue>& generation_config,
    const std::optional<common::JsonValue>& initial_history,
    const std::optional<common::JsonValue>& stream_kind);

kit::Task<Reply> animation_pcm_start(App* app, std::shared_ptr<PcmPort> port,
                                     std::uint32_t input_rate,
                                     std::optional<common::JsonValue> generation_config,
                                     std::optional<common::JsonValue> initial_history,
                                     std::optional<std::uint64_t> owner_id,
                                     std::optional<common::JsonValue> stream_kind);
kit::Task<Reply> animation_pcm_push(std::shared_ptr<PcmPort> port,
                                    std::optional<std::vector<std::uint8_t>> body);
kit::Task<Reply> animation_pcm_push_pose(std::shared_ptr<PcmPort> port,
                                         std::optional<std::vector<std::uint8_t>> body);
kit::Task<Reply> animation_pcm_finish(std::shared_ptr<PcmPort> port);
kit::Task<Reply> animation_pcm_finish_pose(std::shared_ptr<PcmPort> port);
kit::Task<Reply> animation_pcm_drain_pose(std::shared_ptr<PcmPort> port, std::uint64_t owner_id);
Reply animation_pcm_cancel(std::shared_ptr<PcmPort> port, std::optional<std::uint64_t> owner_id);

}  // namespace client::animation
