// BackendState: the avatar backend's session slot, registered once at start-up.
#pragma once

namespace client {

// The session slot comes with the avatar backend contract itself.
struct BackendState {};

}  // namespace client
