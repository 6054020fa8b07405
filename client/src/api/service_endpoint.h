// The service's endpoint, fixed at build time: the one origin of sign-in, API and event streams.
#pragma once

#include <string_view>

namespace client::api {

// The https origin (scheme and host, no path, no trailing slash) of the sign-in service and the
// service API.
inline constexpr std::string_view kServiceEndpoint = "https://api.veltaro.app";

// The same origin for the realtime event sockets.
inline constexpr std::string_view kServiceSocketEndpoint = "wss://api.veltaro.app";

}  // namespace client::api
