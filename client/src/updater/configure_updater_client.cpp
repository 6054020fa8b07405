// The updater's HTTP clients.
#include "updater/configure_updater_client.h"

#include <utility>

#include "network/http/build_http_client.h"

namespace client::updater {

network::HttpClientConfig configure_updater_client(network::HttpClientConfig config,
                                                   network::ProxySelection& selection) {
  // Proxy settings left by configure_http_client are cleared by the next step, so only the
  // selection's route remains in force.
  config = network::configure_http_client(std::move(config));
  config = network::apply_proxy_route(std::move(config), std::nullopt);
  // The lambda holds selection by reference, which is why the selection must outlive every client
  // built from this config.
  config.proxy = network::ProxyFunction([&selection](const common::ParsedUrl& target) {
    return selection.proxy_for_request(target);
  });
  return config;
}

kit::Task<std::optional<network::HttpResponse>> updater_get(
    const UpdaterPlugin& plugin, common::ParsedUrl url, std::string accept,
    std::optional<network::HttpDuration> time_limit) {
  network::HttpClientConfig base;
  base.connect = plugin.connect;
  // A plugin without its own selection uses the process-wide one.
  network::ProxySelection& selection =
      plugin.selection != nullptr ? *plugin.selection : network::global_proxy_selection();
  // A new client for each GET: no client is kept between requests.
  auto client = network::HttpClient::build(configure_updater_client(std::move(base), selection));
  if (!client) {
    co_return std::nullopt;
  }
  // No body is sent; time_limit rides on the request itself.
  network::HttpRequest request{
      "GET", std::move(url), {{"Accept", std::move(accept)}}, std::nullopt, time_limit};
  kit::Task<common::Expected<network::HttpResponse, network::HttpError>> sending =
      client->send(std::move(request));
  common::Expected<network::HttpResponse, network::HttpError> response =
      co_await std::move(sending);
  // The HttpError is dropped: callers only learn that the request failed, not why.
  if (!response) {
    co_return std::nullopt;
  }
  co_return std::move(*response);
}

}  // namespace client::updater
