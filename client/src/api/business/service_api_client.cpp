// The service API client's registry of running requests and the cancel operation.
#include "api/business/service_api_client.h"

#include <functional>

#include "api/service_endpoint.h"
#include "common/uuid.h"
#include "network/http/build_http_client.h"

namespace client::api {

std::size_t ApiRequestKeyHash::operator()(const ApiRequestKey& key) const {
  return std::hash<std::string>{}(key.request_id) ^
         (std::hash<std::uint32_t>{}(key.auth_epoch) * 0x9e3779b97f4a7c15ull);
}

std::shared_ptr<ServiceApiClient> new_service_api_client(
    std::shared_ptr<auth::AuthState> auth_state, const auth::AuthConfig& config,
    common::MonotonicClock& clock) {
  // The service API lives at the sign-in service's origin.
  std::string base_url = origin_text(auth_state->base_url());
  network::HttpClientBuilder build_client =
      [options = network::ConnectOptions{{}, config.extra_trusted_pem}](
          std::optional<std::string_view> route, std::chrono::steady_clock::duration time_limit) {
        return network::build_http_client(route, time_limit, options);
      };
  return std::make_shared<ServiceApiClient>(std::move(base_url), config.api_request_deadline,
                                            std::move(build_client), config.api_client_time_limit,
                                            std::move(auth_state), clock);
}

common::Expected<void> api_cancel_body(ServiceApiClient& client, const ApiCancel& cancel) {
  // An id that fails the rule is never registered, so it names nothing that could run.
  if (!common::is_valid_uuid(cancel.request_id)) {
    return common::fail(kApiStaleOperation);
  }
  if (!auth::auth_epoch_is_current(client.auth_state(), cancel.auth_epoch)) {
    return common::fail(kApiStaleOperation);
  }
  auto registry = client.requests().lock();
  if (registry.poisoned()) {
    return common::fail(kApiTransportUnavailable);
  }
  // Raised under the registry lock (registry first, then the signal); the request removes its
  // own entry when it ends.
  auto it = registry->find(ApiRequestKey{cancel.auth_epoch, cancel.request_id});
  if (it != registry->end()) {
    it->second.raise();
  }
  return {};
}

}  // namespace client::api
