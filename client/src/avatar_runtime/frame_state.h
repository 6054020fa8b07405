// FrameState: the frame clock's shared record, registered once at start-up.
#pragma once

namespace client {

// The owner slot and the waiters' wake-up signal come with the frame clock itself.
struct FrameState {};

}  // namespace client
