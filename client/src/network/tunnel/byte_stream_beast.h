// Beast's teardown hooks for ByteStream, found by argument-dependent lookup, so that a ByteStream
// serves under beast::ssl_stream and Beast's websocket stream. Only sources that compile Beast
// include this (it names Beast's role type); byte_stream.h has the close hook.
#pragma once

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "network/tunnel/byte_stream.h"

namespace client::network {

// The end of a websocket's closing exchange on our side: read and discard until the peer ends
// the stream (the server closes first), then close. The end of the stream, or a TLS proxy that
// ends its connection without a closing alert after the target closed, is a clean end; any
// other read error is the teardown's error. The stream is closed in every case. Only the client
// role occurs in this program; a server would not shut its sending side first.
void async_teardown_stream(
    ByteStream& stream,
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

// The stream has no blocking reads: the synchronous form closes at once.
void teardown(boost::beast::role_type role, ByteStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type /*role*/, ByteStream& stream,
                    TeardownHandler&& handler) {
  async_teardown_stream(stream,
                        boost::asio::any_completion_handler<void(boost::system::error_code)>(
                            std::forward<TeardownHandler>(handler)));
}

}  // namespace client::network
