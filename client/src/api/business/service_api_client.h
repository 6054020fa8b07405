// ServiceApiClient: the service API's record, its request registry and the cancel operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/auth/auth_state.h"
#include "api/business/api_error.h"
#include "api/business/open_direct_sessions.h"
#include "api/device_media/device_media.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/poison_mutex.h"
#include "kit/cancel_signal.h"
#include "network/http/cached_client_list.h"

namespace client::api {

// The `api_cancel` request: exactly these two keys (or an array of the two values).
struct ApiCancel {
  std::string request_id;
  std::uint32_t auth_epoch = 0;
};
common::Expected<ApiCancel, common::JsonError> read_api_cancel(const common::JsonValue& v);

// A running request's registry key: the same request id under another epoch is another key.
struct ApiRequestKey {
  std::uint32_t auth_epoch = 0;
  std::string request_id;
  friend bool operator==(const ApiRequestKey&, const ApiRequestKey&) = default;
};

struct ApiRequestKeyHash {
  std::size_t operator()(const ApiRequestKey& key) const;
};

// The running API requests, each with the publishing side of its cancel signal; at most 32.
using ApiRequestRegistry = std::unordered_map<ApiRequestKey, kit::CancelSource, ApiRequestKeyHash>;
inline constexpr std::size_t kMaxRunningApiRequests = 32;

// The record behind the service API commands: one per process, shared with every command.
class ServiceApiClient {
 public:
  // Use new_service_api_client.
  ServiceApiClient(std::string base_url, std::chrono::milliseconds request_deadline,
                   network::HttpClientBuilder build_client,
                   std::chrono::milliseconds client_time_limit,
                   std::shared_ptr<auth::AuthState> auth_state,
                   common::MonotonicClock& clock = common::steady_clock())
      : base_url_(std::move(base_url)),
        request_deadline_(request_deadline),
        clients_(std::move(build_client)),
        client_time_limit_(client_time_limit),
        auth_state_(std::move(auth_state)),
        device_media_(clock) {}
  ServiceApiClient(const ServiceApiClient&) = delete;
  ServiceApiClient& operator=(const ServiceApiClient&) = delete;

  // The service's https origin: no path, no trailing slash; routes are appended to it as they are.
  const std::string& base_url() const { return base_url_; }
  // The whole-request deadline the command puts around each call.
  std::chrono::milliseconds request_deadline() const { return request_deadline_; }
  // The HTTP clients of the service API, one per route, oldest first.
  network::CachedClientList& clients() { return clients_; }
  // Handed to every HTTP client built for clients(): from sending to the end of the body.
  std::chrono::milliseconds client_time_limit() const { return client_time_limit_; }
  auth::AuthState& auth_state() { return *auth_state_; }
  // The direct sessions opened through the service API, for the companion device link.
  DeviceMedia& device_media() { return device_media_; }
  // The direct sessions created through the service API and not yet closed, for a client that
  // quits.
  OpenDirectSessions& open_direct_sessions() { return open_direct_sessions_; }
  common::PoisonMutex<ApiRequestRegistry>& requests() { return requests_; }

 private:
  std::string base_url_;
  std::chrono::milliseconds request_deadline_;
  network::CachedClientList clients_;
  std::chrono::milliseconds client_time_limit_;
  std::shared_ptr<auth::AuthState> auth_state_;
  DeviceMedia device_media_;
  OpenDirectSessions open_direct_sessions_;
  common::PoisonMutex<ApiRequestRegistry> requests_;
};

// Built once with the services from their configuration (its durations and trusted
// certificates); cannot fail. The direct sessions' expiries are instants of `clock`.
std::shared_ptr<ServiceApiClient> new_service_api_client(
    std::shared_ptr<auth::AuthState> auth_state, const auth::AuthConfig& config = {},
    common::MonotonicClock& clock = common::steady_clock());

// Raises the cancel signal of the request running under (authEpoch, requestId), if any; succeeds
// whether or not one runs. "api_stale_operation" for a request id that fails common::is_valid_uuid or an
// epoch that is not current; "api_transport_unavailable" when the registry lock is poisoned.
common::Expected<void> api_cancel_body(ServiceApiClient& client, const ApiCancel& cancel);

}  // namespace client::api
