// The HTTP/1.1 exchange: route, connection, request head, and the answer through Beast's
// response parser.
#include "network/http/http_client.h"

#include <cstddef>
#include <string_view>
#include <tuple>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "common/ascii_case.h"
#include "kit/blocking_pool.h"
#include "kit/time.h"
#include "network/dns/lookup_host_ordered.h"
#include "network/http/http_token.h"
#include "network/policy/choose_proxy.h"
#include "network/tunnel/connect_via_proxy.h"
#include "network/tunnel/dropped.h"
#include "network/tunnel/proxy_exchange.h"
#include "network/tunnel/tls_stream.h"
#include "network/tunnel/url_host.h"
#include "tls/verifying_context.h"

namespace client::network {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Kind = HttpError::Kind;
using Limit = HttpError::Limit;

namespace http_detail {

// The state is held through shared_ptr, and send hands a copy to each exchange, so it stays alive
// while a request runs.
struct ClientState {
  HttpClientConfig config;
  // One verifying context for every https target of the client.
  common::tls::SslCtxPtr tls;
};

using Parser = http::response_parser<http::buffer_body>;

// After the head is read, HttpResponse takes this over: the connection, the parser together with
// any bytes buffered past the head, and the deadline for body reads.
struct BodyReader {
  ByteStream stream;
  boost::beast::flat_buffer buffer;
  std::unique_ptr<Parser> parser;
  // The exchange's whole-request deadline; when absent, body reads have no time bound.
  std::optional<Clock::time_point> deadline;
  // Set by next_chunk after a failed read; later calls answer it again without touching the
  // stream.
  std::optional<HttpError> failure;
  bool ended = false;

  // Marks the end and closes the stream, so the connection is never reused.
  void finish() {
    ended = true;
    stream.close();
  }
};

}  // namespace http_detail

namespace {

using http_detail::BodyReader;
using http_detail::ClientState;
using http_detail::Parser;

// as_tuple makes each Asio await yield (error_code, size) instead of throwing, so every read and
// write below checks the code itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<kit::Executor>{});
// The answer's head may be this long. Beast's default (8192 bytes for the whole head) would turn
// one long header into a transport failure before a caller's own rule on that header's value
// could answer.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// The most a body chunk holds.
constexpr std::size_t kChunkSize = 64 * 1024;

template <class T>
using Outcome = common::Expected<T, HttpError>;

tl::unexpected<HttpError> failed(Kind kind, Limit limit = Limit::none) {
  return common::fail(HttpError(kind, limit));
}

// A request the client will not send: a scheme other than http and https, a method or header
// name that is no token, a header value that would end its line, or a header the client writes
// itself (Host, Content-Length) or whose framing it does not do (Transfer-Encoding).
bool request_acceptable(const HttpRequest& request) {
  // A URL without a host is also refused, since both the Host header and the connection need one.
  if ((request.url.scheme() != "http" && request.url.scheme() != "https") ||
      !request.url.has_host() || !is_http_token(request.method)) {
    return false;
  }
  for (const auto& [name, value] : request.headers) {
    const std::string lower = common::ascii_lower(name);
    // The lowered copy makes the reserved-name checks case-insensitive; the token check uses the
    // name as given.
    if (!is_http_token(name) || lower == "host" || lower == "content-length" ||
        lower == "transfer-encoding" ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return false;
    }
  }
  return true;
}

// Beast's parse errors are the answer's fault; an answer that ends early is a failed read.
HttpError read_failure(const error_code& ec) {
  // Beast's http errors share one category, so comparing category addresses with any one of them
  // tells whether ec came from the parser.
  const bool parse_error =
      &ec.category() == &http::make_error_code(http::error::bad_version).category();
  // partial_message and end_of_stream belong to that category too, but they mean the peer stopped
  // early, so they count as io.
  const bool cut_short = ec == http::error::partial_message || ec == http::error::end_of_stream;
  return HttpError(parse_error && !cut_short ? Kind::protocol : Kind::io);
}

kit::Task<Outcome<Route>> route_for(const ClientState& state, const common::ParsedUrl& url) {
  // A fixed proxy URL is used with no further check here.
  if (const auto* proxy = std::get_if<common::ParsedUrl>(&state.config.proxy)) {
    co_return Route(*proxy);
  }
  const auto* function = std::get_if<ProxyFunction>(&state.config.proxy);
  if (!function) {
    // With neither a URL nor a function in the variant, the request goes direct: an empty Route.
    co_return Route();
  }
  // The function and the URL are copied into the job, which runs on the blocking pool, so a slow
  // proxy function does not block the executor.
  auto job = [function = *function, url]() { return function(url); };
  kit::Task<kit::Expected<Route, kit::TaskError>> asking = kit::run_blocking(std::move(job));
  const kit::Expected<Route, kit::TaskError> answer = co_await std::move(asking);
  // A pool failure, or a URL from the function that proxy_url_acceptable refuses, fails as a route
  // error; an empty answer means direct.
  if (!answer || (*answer && !proxy_url_acceptable(**answer))) {
    co_return failed(Kind::route);
  }
  co_return *answer;
}

// One address after another in the lookup's order. Each attempt gets an equal share of what is
// left until the deadline, so that a silent first address leaves time for the others; the last
// attempt's outcome is the answer.
kit::Task<Outcome<ByteStream>> connect_in_order(std::string host, std::uint16_t port,
                                                quellor::EndpointLookup lookup,
                                                std::optional<Clock::time_point> deadline) {
  kit::Task<common::Expected<HostAddresses, std::string>> looking =
      lookup_host_ordered(std::move(host), std::move(lookup));
  const common::Expected<HostAddresses, std::string> addresses = co_await std::move(looking);
  if (!addresses) {
    // The lookup's error text is dropped; the caller sees only a connect failure.
    co_return failed(Kind::connect);
  }
  HttpError last(Kind::connect);
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    kit::Task<common::Expected<ByteStream, common::Code>> attempt =
        connect_direct((*addresses)[i].to_string(), port);
    common::Expected<ByteStream, common::Code> stream;
    if (deadline) {
      // With 3 s left and 3 addresses, the first attempt gets 1 s; if it times out, the 2 s left
      // are split over 2 addresses, 1 s each. A deadline already past gives a negative share,
      // which is clamped to zero.
      const Clock::duration share = (*deadline - Clock::now()) / (addresses->size() - i);
      kit::Task<kit::Expected<common::Expected<ByteStream, common::Code>, kit::TimedOut>> bounded =
          kit::with_timeout(std::move(attempt), std::max(share, Clock::duration::zero()));
      auto outcome = co_await std::move(bounded);
      if (!outcome) {
        // Each failed attempt overwrites `last`, so only the final attempt decides whether the
        // answer carries the connection limit.
        last = HttpError(Kind::connect, Limit::connection);
        continue;
      }
      stream = std::move(*outcome);
    } else {
      stream = co_await std::move(attempt);
    }
    if (stream) {
      // The first address that connects wins, and the rest are never tried.
      co_return std::move(*stream);
    }
    last = HttpError(Kind::connect);
  }
  co_return common::fail(last);
}

// A connection ready for the request, and how the request goes on it.
struct Connection {
  ByteStream stream;
  // The request line names the whole URL (an http target forwarded by an http or https proxy).
  bool absolute_form = false;
  std::optional<std::string> proxy_authorization;
};

kit::Task<Outcome<Connection>> establish(const ClientState& state, const common::ParsedUrl& url,
                                         const Route& route,
                                         std::optional<Clock::time_point> deadline) {
  // The target as the tunnel takes it: an IPv6 literal without brackets.
  const UrlHost target = url_host(url);
  const std::string& host = target.name;
  const bool is_ip = target.is_ip;
  // Dereferenced unchecked; request_acceptable admits only http and https URLs before an exchange
  // reaches this point.
  const std::uint16_t port = *url.port_or_known_default();
  const bool https = url.scheme() == "https";
  std::optional<std::string> peer;
  if (https) {
    // Without a peer name to verify, the request fails as tls before any connection is made.
    peer = tls_peer(target);
    if (!peer) {
      co_return failed(Kind::tls);
    }
  }

  Connection connection;
  if (!route) {
    kit::Task<Outcome<ByteStream>> connecting =
        connect_in_order(host, port, state.config.connect.lookup, deadline);
    Outcome<ByteStream> stream = co_await std::move(connecting);
    if (!stream) {
      co_return common::fail(stream.error());
    }
    connection.stream = std::move(*stream);
  } else if (!https && (route->scheme() == "http" || route->scheme() == "https")) {
    common::Expected<std::optional<std::string>, common::Code> authorization =
        tunnel_detail::proxy_authorization(*route);
    if (!authorization) {
      // A proxy URL whose authorization cannot be formed fails before the proxy is contacted.
      co_return failed(Kind::proxy);
    }
    kit::Task<common::Expected<ByteStream, common::Code>> connecting =
        connect_to_proxy(*route, state.config.connect);
    common::Expected<ByteStream, common::Code> stream = co_await std::move(connecting);
    if (!stream) {
      co_return failed(Kind::proxy);
    }
    connection.stream = std::move(*stream);
    connection.absolute_form = true;
    connection.proxy_authorization = std::move(*authorization);
  } else {
    // An https target, or a proxy of any other scheme, goes through a tunnel that
    // connect_via_proxy opens to host and port.
    kit::Task<common::Expected<ByteStream, common::Code>> connecting =
        connect_via_proxy(*route, host, port, state.config.connect);
    common::Expected<ByteStream, common::Code> stream = co_await std::move(connecting);
    if (!stream) {
      co_return failed(Kind::proxy);
    }
    connection.stream = std::move(*stream);
  }

  // The handshake runs over whatever stream was set up, so behind a tunnel it is checked against
  // the target's peer name, not the proxy's.
  if (https) {
    kit::Task<common::Expected<ByteStream, common::Code>> securing =
        start_tls(std::move(connection.stream), state.tls.get(), std::move(*peer), is_ip);
    common::Expected<ByteStream, common::Code> stream = co_await std::move(securing);
    if (!stream) {
      co_return failed(Kind::tls);
    }
    connection.stream = std::move(*stream);
  }
  co_return connection;
}

kit::Task<Outcome<Connection>> establish_within(const ClientState& state,
                                                const common::ParsedUrl& url, const Route& route) {
  // Without a connect limit, establishment has no bound and connect_in_order gives each address
  // unlimited time.
  if (!state.config.connect_limit) {
    kit::Task<Outcome<Connection>> connecting = establish(state, url, route, std::nullopt);
    co_return co_await std::move(connecting);
  }
  // One deadline bounds both the per-address shares inside establish and the whole step here, so
  // proxy setup and the TLS handshake count against it too.
  const Clock::time_point deadline = Clock::now() + *state.config.connect_limit;
  kit::Task<Outcome<Connection>> connecting = establish(state, url, route, deadline);
  kit::Task<kit::Expected<Outcome<Connection>, kit::TimedOut>> bounded =
      kit::with_deadline(std::move(connecting), deadline);
  kit::Expected<Outcome<Connection>, kit::TimedOut> outcome = co_await std::move(bounded);
  if (!outcome) {
    // A time-out here is reported as connect at the connection limit, whichever step was running.
    co_return failed(Kind::connect, Limit::connection);
  }
  co_return std::move(*outcome);
}

std::string request_head(const HttpRequest& request, const Connection& connection) {
  const common::ParsedUrl& url = request.url;
  std::string target;
  if (connection.absolute_form) {
    // Credentials and fragment are left out of the absolute form sent to the proxy.
    target = url.text_without_credentials_and_fragment();
  } else {
    // The origin form is the path plus any query; the fragment is never sent.
    target = std::string(url.path());
    if (const std::optional<std::string_view> query = url.query()) {
      target += "?";
      target += *query;
    }
  }
  std::string head =
      request.method + " " + target + " HTTP/1.1\r\nHost: " + std::string(url.host());
  // The port is written only when the URL names one, so a URL without a port gives a bare Host.
  if (url.port()) {
    head += ":" + std::to_string(*url.port());
  }
  head += "\r\n";
  if (connection.proxy_authorization) {
    head += "Proxy-Authorization: " + *connection.proxy_authorization + "\r\n";
  }
  for (const auto& [name, value] : request.headers) {
    head += name + ": " + value + "\r\n";
  }
  // request_acceptable refused a caller's Content-Length, so this is the only one, and it is
  // written only when there is a body.
  if (request.body) {
    head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Up to the final answer's head; `phase` follows the exchange for a limit that ends it.
kit::Task<Outcome<HttpResponse>> run_exchange(std::shared_ptr<const ClientState> state,
                                              HttpRequest request,
                                              std::optional<Clock::time_point> deadline,
                                              Kind* phase) {
  if (!request_acceptable(request)) {
    co_return failed(Kind::protocol);
  }
  kit::Task<Outcome<Route>> routing = route_for(*state, request.url);
  const Outcome<Route> route = co_await std::move(routing);
  if (!route) {
    co_return common::fail(route.error());
  }

  *phase = Kind::connect;
  // phase was just set to connect, so a whole-request timeout during establishment reports
  // connect; it becomes io before the request is written.
  kit::Task<Outcome<Connection>> connecting = establish_within(*state, request.url, *route);
  Outcome<Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return common::fail(connection.error());
  }

  *phase = Kind::io;
  // The head and the body go out in a single write.
  std::string bytes = request_head(request, *connection);
  if (request.body) {
    bytes += *request.body;
  }
  // Heap-allocated so that the stream, buffer and parser pass to HttpResponse intact, through the
  // pointer, once the head has been read.
  auto body = std::make_unique<BodyReader>();
  body->stream = std::move(connection->stream);
  body->deadline = deadline;
  auto writing = asio::async_write(body->stream, asio::buffer(bytes), kAwait);
  const std::tuple<error_code, std::size_t> written = co_await std::move(writing);
  // A short write counts as a failure, just like an error code.
  if (std::get<0>(written) || std::get<1>(written) != bytes.size()) {
    // throw_if_dropped is awaited before the failure is answered, here and after each failed read.
    co_await tunnel_detail::throw_if_dropped();
    co_return failed(Kind::io);
  }

  // Interim answers (1xx other than 101) are read and passed over; each answer gets a parser of
  // its own, and what was read past one head stays in the buffer for the next.
  for (;;) {
    // Each answer gets a fresh parser, since one Beast parser reads one message; the shared buffer
    // keeps the bytes read past the previous head.
    auto parser = std::make_unique<Parser>();
    parser->header_limit(kHeadLimit);
    // The body is the caller's to limit, chunk by chunk; an update package is far beyond
    // Beast's default of 8 MiB.
    parser->body_limit(boost::none);
    if (request.method == "HEAD") {
      // skip(true) tells the parser that a HEAD answer has no body, whatever length it declares.
      parser->skip(true);
    }
    auto reading = http::async_read_header(body->stream, body->buffer, *parser, kAwait);
    const std::tuple<error_code, std::size_t> read = co_await std::move(reading);
    if (std::get<0>(read)) {
      co_await tunnel_detail::throw_if_dropped();
      co_return common::fail(read_failure(std::get<0>(read)));
    }
    const unsigned status = parser->get().result_int();
    // 100 and 103 are passed over; 101 and any 2xx to 5xx status end the loop as the final answer.
    if (status / 100 == 1 && status != 101) {
      continue;
    }
    body->parser = std::move(parser);
    break;
  }

  std::vector<HttpHeader> headers;
  for (const auto& field : body->parser->get()) {
    // Names keep the case they arrived with; header_values compares lowered copies.
    headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  const auto status = static_cast<std::uint16_t>(body->parser->get().result_int());
  std::optional<std::uint64_t> content_length;
  if (const boost::optional<std::uint64_t> declared = body->parser->content_length()) {
    content_length = *declared;
  }
  // An answer whose body is already complete after the head, such as a HEAD answer, closes the
  // stream now, and next_chunk then answers empty at once.
  if (body->parser->is_done()) {
    body->finish();
  }
  co_return HttpResponse(status, std::move(headers), content_length, std::move(body));
}

kit::Task<Outcome<HttpResponse>> exchange(std::shared_ptr<const ClientState> state,
                                          HttpRequest request,
                                          std::optional<Clock::time_point> deadline) {
  // run_exchange moves phase from route to connect to io, so a timeout names the step it cut
  // short.
  Kind phase = Kind::route;
  kit::Task<Outcome<HttpResponse>> work =
      run_exchange(std::move(state), std::move(request), deadline, &phase);
  if (!deadline) {
    co_return co_await std::move(work);
  }
  kit::Task<kit::Expected<Outcome<HttpResponse>, kit::TimedOut>> bounded =
      kit::with_deadline(std::move(work), *deadline);
  kit::Expected<Outcome<HttpResponse>, kit::TimedOut> outcome = co_await std::move(bounded);
  if (!outcome) {
    // With a 10 s limit that runs out while the request is written or the head is awaited, the
    // error is io at the whole-request limit.
    co_return failed(phase, Limit::request);
  }
  co_return std::move(*outcome);
}

// The next body bytes the parser gives; empty once the body has ended.
kit::Task<Outcome<std::string>> read_chunk(BodyReader& body) {
  // Each call allocates one 64 KiB buffer, and the parser writes body bytes straight into it
  // through buffer_body.
  std::string chunk(kChunkSize, '\0');
  while (!body.parser->is_done()) {
    // data and size are set again on each pass; after the read, size is the room left, so `got` is
    // what the parser filled.
    body.parser->get().body().data = chunk.data();
    body.parser->get().body().size = chunk.size();
    auto reading = http::async_read_some(body.stream, body.buffer, *body.parser, kAwait);
    const std::tuple<error_code, std::size_t> read = co_await std::move(reading);
    const std::size_t got = chunk.size() - body.parser->get().body().size;
    // A full buffer is how the parser hands back a chunk.
    if (std::get<0>(read) && std::get<0>(read) != http::error::need_buffer) {
      co_await tunnel_detail::throw_if_dropped();
      co_return common::fail(read_failure(std::get<0>(read)));
    }
    // A pass that yields no body bytes, such as one that parses only chunk framing, reads again
    // until bytes arrive or the parser is done.
    if (got > 0) {
      chunk.resize(got);
      co_return chunk;
    }
  }
  co_return std::string();
}

}  // namespace

std::string HttpError::describe() const {
  // The array is indexed by kind_, so its order must match the order of HttpError::Kind's
  // enumerators.
  static constexpr std::string_view kKinds[] = {"route", "connect",  "proxy",
                                                "tls",   "protocol", "io"};
  std::string text(kKinds[static_cast<std::size_t>(kind_)]);
  switch (limit_) {
    case Limit::none:
      return text + ": failed";
    case Limit::connection:
      return text + ": timed out at the connection limit";
    case Limit::request:
      return text + ": timed out at the whole-request limit";
  }
  // Reached only for a limit_ outside the three cases; the kind alone is returned.
  return text;
}

HttpResponse::HttpResponse(std::uint16_t status, std::vector<HttpHeader> headers,
                           std::optional<std::uint64_t> content_length,
                           std::unique_ptr<http_detail::BodyReader> body)
    : status_(status),
      headers_(std::move(headers)),
      content_length_(content_length),
      body_(std::move(body)) {}

// Defaulted here, where BodyReader is a complete type, as the unique_ptr member requires.
HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  // The name is matched ASCII case-insensitively, and repeated headers come back in the order
  // received.
  const std::string wanted = common::ascii_lower(name);
  std::vector<std::string_view> values;
  for (const HttpHeader& header : headers_) {
    if (common::ascii_lower(header.name) == wanted) {
      values.push_back(header.value);
    }
  }
  return values;
}

kit::Task<common::Expected<std::string, HttpError>> HttpResponse::next_chunk() {
  BodyReader* body = body_.get();
  // No reader (a default-constructed response) or an ended body answers empty, which is the
  // end-of-body signal.
  if (!body || body->ended) {
    co_return std::string();
  }
  if (body->failure) {
    co_return common::fail(*body->failure);
  }
  Outcome<std::string> chunk;
  // Body reads share the deadline fixed in send, so a slow body uses up the same whole-request
  // limit.
  if (body->deadline) {
    kit::Task<Outcome<std::string>> reading = read_chunk(*body);
    kit::Task<kit::Expected<Outcome<std::string>, kit::TimedOut>> bounded =
        kit::with_deadline(std::move(reading), *body->deadline);
    kit::Expected<Outcome<std::string>, kit::TimedOut> outcome = co_await std::move(bounded);
    if (outcome) {
      chunk = std::move(*outcome);
    } else {
      // A timed-out body read is io at the whole-request limit.
      chunk = failed(Kind::io, Limit::request);
    }
  } else {
    chunk = co_await read_chunk(*body);
  }
  if (!chunk) {
    // The failure is remembered and the stream closed, so every later call answers the same error.
    body->failure = chunk.error();
    body->stream.close();
  } else if (chunk->empty()) {
    body->finish();
  }
  co_return chunk;
}

common::Expected<HttpClient, HttpError> HttpClient::build(HttpClientConfig config) {
  // One verifying context per client, built with any extra trusted PEM from the connect options;
  // if it cannot be built, the build fails as tls.
  auto tls = common::tls::make_verifying_client_context(config.connect.extra_trusted_pem);
  if (!tls) {
    return failed(Kind::tls);
  }
  auto state = std::make_shared<ClientState>();
  state->config = std::move(config);
  state->tls = std::move(*tls);
  return HttpClient(std::move(state));
}

kit::Task<common::Expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // A request's own time limit wins over the client's; the deadline is fixed here, before routing
  // begins.
  const std::optional<HttpDuration> limit =
      request.time_limit ? request.time_limit : state_->config.time_limit;
  std::optional<Clock::time_point> deadline;
  if (limit) {
    deadline = Clock::now() + *limit;
  }
  return exchange(state_, std::move(request), deadline);
}

}  // namespace client::network
