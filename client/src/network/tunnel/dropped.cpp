// Ending a dropped tunnel coroutine the kit's way.
#include "network/tunnel/dropped.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace client::network::tunnel_detail {

kit::Task<void> throw_if_dropped() {
  namespace asio = boost::asio;
  // Reads the calling coroutine's own cancellation state.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Any cancellation type counts. The exception replaces the caller's Expected result.
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace client::network::tunnel_detail
