// VoiceMediaProbe: whether a voice session still counts as live for the companion device's media.
#pragma once

#include <cstdint>
#include <memory>

#include "api/auth/auth_state.h"
#include "api/voice_events/voice_events_client.h"

namespace client::voice_events {

// A repeatable check over one session, made under an auth epoch. Keeps the sign-in state and the
// session alive while it is kept.
class VoiceMediaProbe {
 public:
  VoiceMediaProbe(std::shared_ptr<auth::AuthState> auth_state,
                  std::shared_ptr<VoiceSession> session, std::uint32_t auth_epoch, bool strict)
      : auth_state_(std::move(auth_state)),
        session_(std::move(session)),
        auth_epoch_(auth_epoch),
        strict_(strict) {}

  // False once the epoch has moved on, the session is closed or its state lock is poisoned; true
  // while the session has no terminal code, and (unless strict) when it ended exactly
  // "voice_events_closed", whose answer audio may still be played out. Any thread; the sign-in,
  // closed and state locks are taken one after another, never two at once.
  bool check() const;

 private:
  std::shared_ptr<auth::AuthState> auth_state_;
  std::shared_ptr<VoiceSession> session_;
  std::uint32_t auth_epoch_;
  bool strict_;
};

}  // namespace client::voice_events
