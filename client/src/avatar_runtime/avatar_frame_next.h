// avatar_frame_next: one tick of the frame clock, waited for on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "avatar_runtime/frame_state.h"
#include "kit/asio.h"
#include "platform/shell/invoke.h"

namespace client::avatar {

// The tick as the page reads it: ownerId, sequence, elapsedUs, waitUs, numbers as JSON numbers.
nlohmann::ordered_json avatar_frame_tick_json(const AvatarFrameTick& tick);

// "avatar_frame_inactive" for any window but "main"; otherwise wait_next_avatar_frame on the
// blocking pool (never on the UI thread or a runtime worker: the wait lasts up to a frame period).
// A blocking job that failed or never ran is "avatar_frame_unavailable".
kit::Task<platform::shell::Reply> avatar_frame_next(std::string owner_id,
                                                    std::uint32_t after_sequence,
                                                    std::string window_label,
                                                    std::shared_ptr<FrameState> state);

}  // namespace client::avatar
