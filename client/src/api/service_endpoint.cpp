// The built-in service origin and the origin texts the clients derive from it.
#include "api/service_endpoint.h"

#ifndef VELTARO_SERVICE_ORIGIN
#error "VELTARO_SERVICE_ORIGIN comes from the build option of the same name"
#endif

namespace client::api {

std::string_view service_origin() {
  return VELTARO_SERVICE_ORIGIN;
}

std::optional<common::ParsedUrl> parse_service_origin(std::string_view text) {
  auto url = common::ParsedUrl::parse(text);
  if (!url || url->scheme() != "https" || !url->has_host() || !url->username().empty() ||
      !url->password().empty() || url->path() != "/" || url->query() || url->fragment()) {
    return std::nullopt;
  }
  return std::move(*url);
}

std::string origin_text(const common::ParsedUrl& origin) {
  std::string text = std::string(origin.scheme()) + "://" + std::string(origin.host());
  if (origin.port()) {
    text += ":" + std::to_string(*origin.port());
  }
  return text;
}

std::string socket_origin_text(const common::ParsedUrl& origin) {
  common::ParsedUrl socket = origin;
  socket.set_scheme("wss");
  return origin_text(socket);
}

}  // namespace client::api
