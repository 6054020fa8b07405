// FrameState: the frame clock's owner slot, its open, close and clear.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/auth_state.h"
#include "common/error.h"
#include "common/poison_mutex.h"

namespace client {

class NativeServices;

namespace avatar {

inline constexpr common::Code kAvatarFrameInactive{"avatar_frame_inactive"};
inline constexpr common::Code kAvatarFrameAuthChanged{"avatar_frame_auth_changed"};
inline constexpr common::Code kAvatarFrameOwnerActive{"avatar_frame_owner_active"};
inline constexpr common::Code kAvatarFrameStale{"avatar_frame_stale"};
inline constexpr common::Code kAvatarFrameSequenceInvalid{"avatar_frame_sequence_invalid"};
inline constexpr common::Code kAvatarFrameClockInvalid{"avatar_frame_clock_invalid"};
inline constexpr common::Code kAvatarFrameUnavailable{"avatar_frame_unavailable"};

// The one owner of the clock, bound to the sign-in under which it opened.
struct FrameOwnerSlot {
  std::string owner_id;  // canonical text of a random version-4 UUID
  std::chrono::steady_clock::time_point start;
  auth::SignInCheck sign_in_check;
  std::uint32_t sequence = 0;  // ticks delivered so far
  bool waiting = false;        // a pull of this owner is inside its wait
};

}  // namespace avatar

// The frame clock's shared record: the owner slot under its lock, and the signal on which frame
// waiters sleep. Every change of the slot wakes them all.
struct FrameState {
  common::PoisonMutex<std::optional<avatar::FrameOwnerSlot>> slot;
  std::condition_variable wake;
};

namespace avatar {

// Installs a new owner bound to sign_in_check and answers its id. The check is asked before
// any lock ("avatar_frame_auth_changed"); a poisoned lock is "avatar_frame_unavailable"; an
// owner whose own check still holds keeps the clock ("avatar_frame_owner_active"), one whose
// sign-in ended is replaced.
common::Expected<std::string> open_frame_owner(FrameState& state, auth::SignInCheck sign_in_check);

// Empties the slot of owner_id (or an empty slot) and wakes every waiter; another owner's id is
// "avatar_frame_stale", a poisoned lock "avatar_frame_unavailable".
common::Expected<void> close_frame_owner(FrameState& state, std::string_view owner_id);

// Empties the slot unless the lock is poisoned, and wakes every waiter in either case.
void clear_frame_owner(FrameState& state);

// avatar_frame_open: "avatar_frame_inactive" outside the window "main";
// "avatar_frame_auth_changed" when the services failed or nobody is signed in; otherwise the
// owner open's answer.
common::Expected<std::string> avatar_frame_open_impl(std::string_view window_label,
                                                     FrameState& state,
                                                     const NativeServices& services);

// avatar_frame_close: "avatar_frame_inactive" outside the window "main", else the owner close.
common::Expected<void> avatar_frame_close_impl(std::string_view owner_id,
                                               std::string_view window_label, FrameState& state);

}  // namespace avatar
}  // namespace client
