// How the transport's coroutines end when their caller drops them (tunnel and http modules).
#pragma once

#include "kit/asio.h"

namespace client::network::tunnel_detail {

// A task cancelled from outside (a lost race, a passed deadline, a runtime shutting down) sees
// its current operation end with operation_aborted, like any failure. The kit's convention is that
// such a wait throws instead, so that whoever dropped the task gets its own outcome (the race's
// winner, TimedOut) and not a connection failure: this throws operation_aborted when the calling
// coroutine has been cancelled, and does nothing otherwise. Called before a failure is answered.
kit::Task<void> throw_if_dropped();

}  // namespace client::network::tunnel_detail
