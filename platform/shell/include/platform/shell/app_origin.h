// Where the application's own pages live: one custom scheme and host, which is also the IPC origin.
#pragma once

#include <string_view>

namespace platform::shell {

inline constexpr std::string_view kAppScheme = "veltaro";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "veltaro://app";

// Command calls are POSTs to this path prefix followed by the percent-encoded command name.
inline constexpr std::string_view kIpcPathPrefix = "/ipc/";

// Whether `uri` is a page or resource of the application's origin: the scheme and host exactly
// (no user, no port), followed by the end, a path, a query or a fragment.
bool is_app_uri(std::string_view uri);

}  // namespace platform::shell
