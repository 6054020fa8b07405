// The settings of every HTTP client that the updater builds: the shared ones, and the route of
// each request from the proxy selection.
#pragma once

#include <optional>
#include <string>

#include "common/parsed_url.h"
#include "kit/asio.h"
#include "network/http/http_client.h"
#include "network/policy/proxy_selection.h"
#include "updater/updater_plugin.h"

namespace client::updater {

// In this order: configure_http_client; every proxy removed; the selection's proxy_for_request
// installed as the route of every request, so that a request whose route cannot be established
// goes to the sink proxy and never out directly. The selection must outlive the clients built
// from the config.
network::HttpClientConfig configure_updater_client(
    network::HttpClientConfig config,
    network::ProxySelection& selection = network::global_proxy_selection());

// One GET of `url` with this Accept header and no other header of its own, on a fresh client
// built from the plugin's connection options and configure_updater_client. With `time_limit`,
// the whole request, from sending it to the end of the answer's body, must finish within it
// (the body's reads then fail once it passes). The answer's head, or empty when the client
// could not be built or the request failed (its route and the limit included).
kit::Task<std::optional<network::HttpResponse>> updater_get(
    const UpdaterPlugin& plugin, common::ParsedUrl url, std::string accept,
    std::optional<network::HttpDuration> time_limit = std::nullopt);

}  // namespace client::updater
