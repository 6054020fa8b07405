// The kit's view of Boost.Asio: the executor and coroutine types every task uses.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.h"

namespace kit {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// A coroutine of the runtime. Cancelling one (a lost race, a runtime shutting down) makes its
// current wait throw boost::system::system_error with asio::error::operation_aborted; every other
// outcome of the kit's waits is a value.
template <class T>
using Task = asio::awaitable<T, Executor>;

using common::Expected;
using common::fail;

// The other end of a channel, reply or signal is gone.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

// A deadline passed first.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// Why work handed to another thread produced no result.
enum class TaskError {
  unavailable,  // the thread or pool no longer takes work, or dropped the job unrun
  failed,       // the work threw
};

}  // namespace kit
