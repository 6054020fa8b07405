// ProbeState: the renderer probe's session slot, registered once at start-up.
#pragma once

namespace client {

// The session slot comes with the renderer probe itself.
struct ProbeState {};

}  // namespace client
