// The route of one connection, and the one code every failure to establish a route carries.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/parsed_url.h"

namespace client::network {

// Every failure of routing answers this code and nothing else: no cause, no resolver text. The
// callers map it to their own codes.
inline constexpr common::Code kNetworkProxyUnavailable{"network_proxy_unavailable"};

// Absent: connect directly. Present: a proxy URL with the scheme "http", "https", "socks5" or
// "socks5h", a host and a port, that proxy_url_acceptable accepts.
using Route = std::optional<common::ParsedUrl>;

// Where proxy_for_request sends a request it cannot route: nothing listens on port 0, so the
// request fails at once instead of going direct.
inline constexpr std::string_view kSinkProxy = "http://127.0.0.1:0";

}  // namespace client::network
