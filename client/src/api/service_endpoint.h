// The service's origin, fixed at build time: the one origin of sign-in, API, event streams and
// updates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/parsed_url.h"

namespace client::api {

// The built-in https origin (scheme, host, optional port; no path, no trailing slash): the build
// option VELTARO_SERVICE_ORIGIN, checked when the build is configured.
std::string_view service_origin();

// The text parsed as an https origin: scheme https, a host, an optional port, and nothing else
// (no user, no path but "/", no query, no fragment); empty otherwise.
std::optional<common::ParsedUrl> parse_service_origin(std::string_view text);

// The origin of a parsed https origin as text: "https://" host [":" port], no trailing slash.
std::string origin_text(const common::ParsedUrl& origin);

// The same service's websocket origin: the origin with the wss scheme.
std::string socket_origin_text(const common::ParsedUrl& origin);

}  // namespace client::api
