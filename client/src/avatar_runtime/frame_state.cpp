// The frame clock's owner slot.
#include "avatar_runtime/frame_state.h"

#include "api/native_services.h"
#include "common/uuid.h"

namespace client::avatar {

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
  *slot = FrameOwnerSlot{*id, std::chrono::steady_clock::now(), std::move(sign_in_check), 0, false};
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
