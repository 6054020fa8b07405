// The construction of the program's HTTP clients: the settings every client gets, the fixed
// proxy route, and the whole build for the service API and the sign-in exchanges.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "network/http/http_client.h"
#include "network/tunnel/connect_direct.h"

namespace client::network {

// How long establishing a connection may take.
inline constexpr std::chrono::seconds kHttpConnectLimit{5};

// The settings of every client of the program. Most are what the client always does: it never
// sends a request twice, follows no redirect (a 3xx answer reaches the caller unchanged), speaks
// HTTP/1.1 only, looks host names up with lookup_host_ordered and connects to the addresses in
// that order, and verifies TLS with the common verifying context (SNI and a name check for a
// host name, an address check without SNI for an IP literal). What it sets is the 5 s limit for
// establishing a connection.
HttpClientConfig configure_http_client(HttpClientConfig config);

// Removes every proxy of the config, then, when `route` is given, makes that proxy URL the route
// of every request. The client reads no system proxy settings, so there are none to switch off.
// The text is one that the proxy selection produced; a text that proxy_url_acceptable refuses is
// a programming error: std::logic_error("validated proxy URL").
HttpClientConfig apply_proxy_route(HttpClientConfig config, std::optional<std::string_view> route);

// A fresh config, configure_http_client, apply_proxy_route, the whole-request limit, build.
// `options` is for tests (their name lookup and CA); the product leaves it empty.
common::Expected<HttpClient, HttpError> build_http_client(
    std::optional<std::string_view> route, std::chrono::steady_clock::duration time_limit,
    ConnectOptions options = {});

}  // namespace client::network
