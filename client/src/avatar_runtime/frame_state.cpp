// The frame clock's owner slot and the wait for its ticks.
#include "avatar_runtime/frame_state.h"

#include <limits>

#include "api/native_services.h"
#include "common/uuid.h"

namespace client::avatar {

namespace {

using TimePoint = common::MonotonicClock::time_point;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kTicksPerSecond = 30;
constexpr std::uint32_t kLastSequence = std::numeric_limits<std::uint32_t>::max();

// Nanoseconds from `from` to `to`; a clock never runs back, so a negative span is none.
std::uint64_t nanos_between(TimePoint from, TimePoint to) {
  const auto span = (to - from).count();
  return span > 0 ? static_cast<std::uint64_t>(span) : 0;
}

// The instant ns after start. An instant past what the clock can name is never reached, so the
// latest one it can name stands for it.
TimePoint instant_after(TimePoint start, std::uint64_t ns) {
  const __int128 sum = static_cast<__int128>(start.time_since_epoch().count()) + ns;
  if (sum > std::numeric_limits<common::MonotonicClock::duration::rep>::max()) {
    return TimePoint::max();
  }
  return TimePoint(
      common::MonotonicClock::duration(static_cast<common::MonotonicClock::duration::rep>(sum)));
}

// Whole microseconds, rounded down. A 64-bit count of nanoseconds always fits.
std::uint64_t micros(std::uint64_t ns) {
  return ns / 1000;
}

}  // namespace

std::optional<std::uint64_t> next_frame_deadline_ns(std::uint64_t elapsed_ns) {
  using U128 = unsigned __int128;
  const U128 period = static_cast<U128>(elapsed_ns) * kTicksPerSecond / kNanosPerSecond;
  const U128 deadline = (period + 1) * kNanosPerSecond / kTicksPerSecond;
  if (deadline > std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(deadline);
}

common::Expected<AvatarFrameTick> wait_next_avatar_frame(FrameState& state,
                                                         std::string_view owner_id,
                                                         std::uint32_t after_sequence) {
  common::MonotonicClock& clock = state.clock;
  const TimePoint entry = clock.now();
  auto slot = state.slot.lock();
  if (slot.poisoned()) {
    return common::fail(kAvatarFrameUnavailable);
  }
  auto is_owner = [&] { return *slot && (*slot)->owner_id == owner_id; };
  if (!is_owner()) {
    return common::fail(kAvatarFrameStale);
  }
  // The sign-in check takes the sign-in lock under the frame lock: frame state first, always.
  if (!(*slot)->sign_in_check()) {
    return common::fail(kAvatarFrameAuthChanged);
  }
  if ((*slot)->waiting || after_sequence != (*slot)->sequence || after_sequence == kLastSequence) {
    return common::fail(kAvatarFrameSequenceInvalid);
  }
  (*slot)->waiting = true;

  const TimePoint start = (*slot)->start;
  const std::optional<std::uint64_t> deadline_ns =
      next_frame_deadline_ns(nanos_between(start, clock.now()));
  if (!deadline_ns) {
    (*slot)->waiting = false;
    return common::fail(kAvatarFrameClockInvalid);
  }
  const TimePoint deadline = instant_after(start, *deadline_ns);

  while (true) {
    // Gone or replaced: the slot is no longer this caller's, so its mark is not ours to clear.
    if (!is_owner()) {
      return common::fail(kAvatarFrameStale);
    }
    if (!(*slot)->sign_in_check()) {
      (*slot)->waiting = false;
      return common::fail(kAvatarFrameAuthChanged);
    }
    const TimePoint now = clock.now();
    if (now < deadline) {
      // A wake-up before the deadline with owner and sign-in unchanged waits again for the rest.
      (void)slot.wait_until(state.wake, clock, deadline);
      if (slot.poisoned()) {
        return common::fail(kAvatarFrameUnavailable);
      }
      continue;
    }
    FrameOwnerSlot& owner = **slot;
    owner.waiting = false;
    owner.sequence += 1;
    return AvatarFrameTick{std::string(owner_id), owner.sequence, micros(nanos_between(start, now)),
                           micros(nanos_between(entry, now))};
  }
}

common::Expected<std::string> open_frame_owner(FrameState& state, auth::SignInCheck sign_in_check) {
  if (!sign_in_check()) {
    return common::fail(kAvatarFrameAuthChanged);
  }
  auto slot = state.slot.lock();
  if (slot.poisoned()) {
    return common::fail(kAvatarFrameUnavailable);
  }
  // The current owner's check runs under the frame lock: frame state first, sign-in second.
  if (*slot && (*slot)->sign_in_check()) {
    return common::fail(kAvatarFrameOwnerActive);
  }
  auto id = common::random_uuid_v4_text();
  if (!id) {
    return common::fail(kAvatarFrameUnavailable);
  }
  *slot = FrameOwnerSlot{*id, state.clock.now(), std::move(sign_in_check), 0, false};
  state.wake.notify_all();
  return *id;
}

common::Expected<void> close_frame_owner(FrameState& state, std::string_view owner_id) {
  auto slot = state.slot.lock();
  if (slot.poisoned()) {
    return common::fail(kAvatarFrameUnavailable);
  }
  if (*slot && (*slot)->owner_id != owner_id) {
    return common::fail(kAvatarFrameStale);
  }
  slot->reset();
  state.wake.notify_all();
  return {};
}

void clear_frame_owner(FrameState& state) {
  {
    auto slot = state.slot.lock();
    if (!slot.poisoned()) {
      slot->reset();
    }
  }
  state.wake.notify_all();
}

common::Expected<std::string> avatar_frame_open_impl(std::string_view window_label,
                                                     FrameState& state,
                                                     const NativeServices& services) {
  if (window_label != "main") {
    return common::fail(kAvatarFrameInactive);
  }
  if (!services.is_ready()) {
    return common::fail(kAvatarFrameAuthChanged);
  }
  const std::shared_ptr<auth::AuthState>& auth_state = services.clients()->auth_state;
  auto snapshot = auth::auth_identity_snapshot(*auth_state);
  if (!snapshot) {
    return common::fail(kAvatarFrameAuthChanged);
  }
  return open_frame_owner(state, auth::make_sign_in_check(auth_state, std::move(*snapshot)));
}

common::Expected<void> avatar_frame_close_impl(std::string_view owner_id,
                                               std::string_view window_label, FrameState& state) {
  if (window_label != "main") {
    return common::fail(kAvatarFrameInactive);
  }
  return close_frame_owner(state, owner_id);
}

}  // namespace client::avatar
