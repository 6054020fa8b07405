// FrameState: the frame clock's owner slot, its open, close and clear, and the wait for a tick.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/auth_state.h"
#include "common/clock.h"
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
  common::MonotonicClock::time_point start;
  auth::SignInCheck sign_in_check;
  std::uint32_t sequence = 0;  // ticks delivered so far
  bool waiting = false;        // a pull of this owner is inside its wait
};

// One delivered tick: the caller's owner id, the new count, and the microseconds from the
// owner's start and from the call's entry to the tick.
struct AvatarFrameTick {
  std::string owner_id;
  std::uint32_t sequence = 0;
  std::uint64_t elapsed_us = 0;
  std::uint64_t wait_us = 0;
};

// The ticks lie on a grid of 30 per second from the owner's start: tick k at floor(k x 10^9 / 30)
// ns. Answers the grid point that ends the frame period in which `elapsed_ns` falls, in ns after
// the start: floor((q + 1) x 10^9 / 30) with q = floor(elapsed_ns x 30 / 10^9). Points that passed
// are skipped, never made up for. Empty when the answer does not fit in 64 bits.
std::optional<std::uint64_t> next_frame_deadline_ns(std::uint64_t elapsed_ns);

}  // namespace avatar

// The frame clock's shared record: the owner slot under its lock, the signal on which frame
// waiters sleep, and the clock that times them (the steady clock, but for tests). Every change of
// the slot wakes all waiters.
struct FrameState {
  explicit FrameState(common::MonotonicClock& clock = common::steady_clock()) : clock(clock) {}

  common::PoisonMutex<std::optional<avatar::FrameOwnerSlot>> slot;
  std::condition_variable wake;
  common::MonotonicClock& clock;
};

namespace avatar {

// Waits for the next tick of owner_id on the calling (blocking-pool) thread and answers it.
// after_sequence must be the count delivered so far and below 4294967295, with no other wait of
// the owner running ("avatar_frame_sequence_invalid"). A missing or other owner, before or during
// the wait, is "avatar_frame_stale"; a sign-in that ended, "avatar_frame_auth_changed" (a sign-out
// wakes nobody: it is noticed at the deadline at the latest); a poisoned lock,
// "avatar_frame_unavailable"; a deadline beyond 64 bits, "avatar_frame_clock_invalid".
common::Expected<AvatarFrameTick> wait_next_avatar_frame(FrameState& state,
                                                         std::string_view owner_id,
                                                         std::uint32_t after_sequence);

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
