// PcmPort: the speech-animation port behind the animation commands, registered once at start-up.
#pragma once

namespace client {

// The port state, its gate and the cancel slot come with the animation commands.
struct PcmPort {};

}  // namespace client
