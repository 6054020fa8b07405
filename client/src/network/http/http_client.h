// HttpClient: the HTTP/1.1 client that carries the service, sign-in and update requests, with its
// configuration. Beast stays in the .cpp files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/parsed_url.h"
#include "kit/asio.h"
#include "network/http/http_error.h"
#include "network/http/http_response.h"
#include "network/policy/route.h"
#include "network/tunnel/connect_direct.h"

namespace client::network {

using HttpDuration = std::chrono::steady_clock::duration;

// Asked for the route of each request, with the request's URL. It may block (a proxy
// resolution can hold its thread for seconds), so it runs on the runtime's blocking pool.
using ProxyFunction = std::function<Route(const common::ParsedUrl& target)>;

// What a client is built from. A fresh config routes directly and has no time limits; see
// configure_http_client and build_http_client for the settings every client of the program gets.
struct HttpClientConfig {
  // The route of every request: none (direct), one proxy, or a function asked per request.
  std::variant<std::monostate, common::ParsedUrl, ProxyFunction> proxy;
  // How long establishing a connection may take, lookup, proxy exchange and TLS included.
  std::optional<HttpDuration> connect_limit;
  // How long a whole request may take, from the moment it is handed to the client to the end of
  // the answer's body. A request may bring its own.
  std::optional<HttpDuration> time_limit;
  // The name lookup and extra trusted certificates; tests replace them, the product leaves them
  // empty (the system's lookup, the platform's roots).
  ConnectOptions connect;
};

struct HttpRequest {
  // An HTTP token, such as "GET".
  std::string method;
  // "http" or "https".
  common::ParsedUrl url;
  // Sent in this order, byte for byte, after the Host line. The client writes Host and
  // Content-Length itself and frames no body in chunks: those names are refused here.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its Content-Length (an empty body included); absent: no body and no length.
  std::optional<std::string> body;
  // Replaces the client's whole-request limit for this request.
  std::optional<HttpDuration> time_limit;
};

namespace http_detail {
struct ClientState;
}

// A handle on one built client: copies share it, and an exchange keeps it alive to its end, so
// that whoever dropped a copy (a cache making room) never disturbs an exchange in flight.
//
// One exchange: the route; a fresh connection (one per exchange, never reused: closed at the
// end of the body or when the response is dropped); the request; the answer's head. Nothing is
// ever sent twice and no redirect is followed: every final answer, 3xx included, reaches the
// caller. An interim 1xx answer other than 101 is skipped; 101 is handed out as the answer.
class HttpClient {
 public:
  // Creates the client's TLS context; fails (Kind::tls) when it cannot.
  static common::Expected<HttpClient, HttpError> build(HttpClientConfig config);

  // The answer's head, its body left to the response. The whole-request limit starts now, at
  // the call, not at the first await. Dropping the task closes the connection at once.
  kit::Task<common::Expected<HttpResponse, HttpError>> send(HttpRequest request) const;

 private:
  explicit HttpClient(std::shared_ptr<const http_detail::ClientState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<const http_detail::ClientState> state_;
};

// A client kept for one route by a cache of clients: the route (absent: direct; otherwise the
// proxy URL's text) and the client built for it.
struct CachedClient {
  std::optional<std::string> route;
  HttpClient client;
};

}  // namespace client::network
