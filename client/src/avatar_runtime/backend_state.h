// BackendState: the avatar backend's session slot, and whether a session is active.
#pragma once

#include <atomic>
#include <memory>

#include "common/poison_mutex.h"

namespace client {

namespace avatar {

// A native backend session; its active flag is all that anything reads. No command creates
// one, so the slot stays empty for the life of the process.
struct BackendSession {
  std::atomic<bool> active{false};
};

}  // namespace avatar

struct BackendState {
  common::PoisonMutex<std::shared_ptr<avatar::BackendSession>> session;
};

namespace avatar {

// False when the lock is poisoned or no session is held; otherwise the session's active flag.
bool backend_session_active(BackendState& state);

}  // namespace avatar
}  // namespace client
