// The PAC download's HTTP exchange: Beast's asynchronous operations on a private io_context run
// on the calling thread, each step under its own time limit and the download's deadline. The
// only Beast source of the download.
#include "pac/pac_fetch_http.h"

#include <openssl/ssl.h>

#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tls/verifying_context.h"

namespace quellor::pac_fetch_detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Outcome = common::Expected<HttpReply, HttpFailure>;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Response heads as large as the platform's own HTTP library takes them.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// An operating-system error in the form "message (os error N)"; any other error by its text.
std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::string timed_out_text(const StepLimits& limits) {
  return "timed out after " + std::to_string(limits.step.count()) + " ms";
}

std::string step_text(std::string_view step, const error_code& ec, const StepLimits& limits) {
  if (ec == beast::error::timeout) {
    return std::string(step) + " " + timed_out_text(limits);
  }
  return std::string(step) + " failed: " + error_text(ec);
}

tl::unexpected<HttpFailure> request_failure(std::string detail) {
  return common::fail(HttpFailure{HttpFailure::Stage::Request, std::move(detail)});
}

// Request, response head and, for statuses 200..299, the body, over a connected stream.
template <class Stream>
asio::awaitable<Outcome> exchange(Stream& stream, const HttpTarget& target,
                                  const StepLimits& limits) {
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);

  // Host and user agent only: no credentials, no cookies, no content coding.
  http::request<http::empty_body> request{http::verb::get, target.target, 11};
  request.set(http::field::host, target.host_header);
  request.set(http::field::user_agent, "quellor");
  lowest.expires_at(limits.expiry());
  auto [write_ec, written] = co_await http::async_write(stream, request, kUse);
  if (write_ec) {
    co_return request_failure(step_text("send", write_ec, limits));
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // The size limit is for the script; a redirect's body is never read, whatever its length.
  parser.body_limit(boost::none);
  // One time limit for the whole head; the parser stops at its end (it is not eager).
  lowest.expires_at(limits.expiry());
  while (!parser.is_header_done()) {
    auto [read_ec, n] = co_await http::async_read_some(stream, buffer, parser, kUse);
    if (read_ec) {
      co_return request_failure(step_text("receive", read_ec, limits));
    }
  }

  HttpReply reply;
  reply.status = parser.get().result_int();
  if (reply.status < 200 || reply.status > 299) {
    const auto location = parser.get().find(http::field::location);
    if (location != parser.get().end()) {
      reply.location = std::string(location->value());
    }
    co_return reply;
  }

  // A declared length over the limit fails before any of the body is read.
  if (const auto length = parser.content_length(); length && *length > kPacScriptLimit) {
    co_return common::fail(HttpFailure{HttpFailure::Stage::TooLarge, {}});
  }
  parser.body_limit(kPacScriptLimit);
  // Each read has its own time limit; the download's deadline bounds a body that trickles in.
  while (!parser.is_done()) {
    lowest.expires_at(limits.expiry());
    auto [read_ec, n] = co_await http::async_read_some(stream, buffer, parser, kUse);
    if (read_ec == http::error::body_limit) {
      co_return common::fail(HttpFailure{HttpFailure::Stage::TooLarge, {}});
    }
    if (read_ec) {
      const std::string detail =
          read_ec == beast::error::timeout ? timed_out_text(limits) : error_text(read_ec);
      co_return common::fail(HttpFailure{HttpFailure::Stage::Read, detail});
    }
  }
  reply.body = parser.release().body();
  co_return reply;
}

asio::awaitable<Outcome> get(const HttpTarget& target, const StepLimits& limits) {
  std::vector<tcp::endpoint> endpoints;
  for (const SocketAddress& address : target.addresses) {
    error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address.ip, ec);
    if (ec) {
      co_return request_failure("connect failed: not an IP address: " + address.ip);
    }
    endpoints.emplace_back(ip, address.port);
  }
  if (endpoints.empty()) {
    co_return request_failure("name lookup gave no address");
  }

  beast::tcp_stream tcp_stream(co_await asio::this_coro::executor);
  // The addresses are tried in turn under one time limit.
  tcp_stream.expires_at(limits.expiry());
  auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kUse);
  if (connect_ec) {
    co_return request_failure(step_text("connect", connect_ec, limits));
  }
  if (target.tls == nullptr) {
    co_return co_await exchange(tcp_stream, target, limits);
  }

  // The context is shared with the caller: this reference is dropped with `context`.
  SSL_CTX_up_ref(target.tls);
  asio::ssl::context context(target.tls);
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), context);
  if (auto peer =
          common::tls::expect_peer(tls_stream.native_handle(), target.host, target.host_is_ip);
      !peer) {
    co_return request_failure("TLS handshake failed: " + peer.error());
  }
  beast::get_lowest_layer(tls_stream).expires_at(limits.expiry());
  auto [handshake_ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kUse);
  if (handshake_ec) {
    std::string refused = common::tls::verify_failure_text(tls_stream.native_handle());
    if (handshake_ec != beast::error::timeout && !refused.empty()) {
      co_return request_failure("TLS handshake failed: " + refused);
    }
    co_return request_failure(step_text("TLS handshake", handshake_ec, limits));
  }
  co_return co_await exchange(tls_stream, target, limits);
}

}  // namespace

common::Expected<HttpReply, HttpFailure> http_get(const HttpTarget& target,
                                                  const StepLimits& limits) {
  asio::io_context io(1);
  std::optional<Outcome> outcome;
  asio::co_spawn(io, get(target, limits), [&outcome](std::exception_ptr error, Outcome result) {
    if (!error) {
      outcome = std::move(result);
      return;
    }
    // Only resource exhaustion throws here (a socket, a TLS session that cannot be created).
    std::string what = "unexpected failure";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    outcome = request_failure(std::move(what));
  });
  // Every operation above ends by the download's deadline at the latest.
  io.run();
  if (!outcome) {
    return request_failure("unexpected failure");
  }
  return std::move(*outcome);
}

}  // namespace quellor::pac_fetch_detail
