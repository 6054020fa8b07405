// The frame clock's pull command.
#include "avatar_runtime/avatar_frame_next.h"

#include <utility>

#include "kit/blocking_pool.h"
#include "native_api/replies.h"

namespace client::avatar {

// ordered_json keeps keys in insertion order, so the reply lists ownerId, sequence, elapsedUs and
// waitUs in that order.
nlohmann::ordered_json avatar_frame_tick_json(const AvatarFrameTick& tick) {
  nlohmann::ordered_json out;
  out["ownerId"] = tick.owner_id;
  out["sequence"] = tick.sequence;
  out["elapsedUs"] = tick.elapsed_us;
  out["waitUs"] = tick.wait_us;
  return out;
}

kit::Task<platform::shell::Reply> avatar_frame_next(std::string owner_id,
                                                    std::uint32_t after_sequence,
                                                    std::string window_label,
                                                    std::shared_ptr<FrameState> state) {
  // Only the window labelled exactly "main" may pull frames. Any other label is refused before a
  // blocking job is started.
  if (window_label != "main") {
    co_return native_api::reject_code(kAvatarFrameInactive);
  }
  // The state and the owner id are moved into the job, so they live with it on the blocking pool
  // while wait_next_avatar_frame blocks.
  auto job = [state = std::move(state), owner_id = std::move(owner_id), after_sequence] {
    return wait_next_avatar_frame(*state, owner_id, after_sequence);
  };
  // Named before the await: the job's owning captures must not share a full-expression with it.
  auto waiting = kit::run_blocking(std::move(job));
  auto outcome = co_await std::move(waiting);
  // The result has two layers. An empty outer result means the blocking run gave no value, and it
  // is answered as unavailable. An inner error is the code chosen by wait_next_avatar_frame, and
  // it is passed through unchanged.
  if (!outcome) {
    co_return native_api::reject_code(kAvatarFrameUnavailable);
  }
  if (!*outcome) {
    co_return native_api::reject_code(outcome->error());
  }
  co_return native_api::resolve_json(avatar_frame_tick_json(**outcome));
}

}  // namespace client::avatar
