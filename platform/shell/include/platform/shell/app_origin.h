// Where the application's own pages live: one custom scheme and host, which is also the IPC origin.
#pragma once

#include <optional>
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

// Whether a command call shows that it comes from the application's own pages, by its Origin
// and Referer headers (each absent or its value). An Origin header must name the application's
// origin exactly. The web view sends none with a page's calls to its own origin, and then the
// Referer must be a URI of the application's origin (a page cannot name another origin's page
// there). A call with neither header is refused as one from elsewhere.
bool is_app_call_source(std::optional<std::string_view> origin,
                        std::optional<std::string_view> referer);

}  // namespace platform::shell
