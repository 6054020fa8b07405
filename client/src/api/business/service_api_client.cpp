// The service API client's registry of running requests and the cancel operation.
#include "api/business/service_api_client.h"

#include <array>
#include <functional>

#include "api/service_endpoint.h"

namespace client::api {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_valid_uuid(std::string_view text) {
  if (text == "00000000-0000-0000-0000-000000000000" ||
      text == "ffffffff-ffff-ffff-ffff-ffffffffffff") {
    return true;
  }
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) {
      return false;
    }
  }
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '8' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' ||
          variant == 'B');
}

common::Expected<ApiCancel, common::JsonError> read_api_cancel(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"requestId"}, {"authEpoch"}}};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  ApiCancel cancel;
  auto request_id = record->string("requestId");
  if (!request_id) {
    return common::fail(std::move(request_id.error()));
  }
  auto epoch = record->integer<std::uint32_t>("authEpoch");
  if (!epoch) {
    return common::fail(std::move(epoch.error()));
  }
  cancel.request_id = std::move(*request_id);
  cancel.auth_epoch = *epoch;
  return cancel;
}

std::size_t ApiRequestKeyHash::operator()(const ApiRequestKey& key) const {
  return std::hash<std::string>{}(key.request_id) ^
         (std::hash<std::uint32_t>{}(key.auth_epoch) * 0x9e3779b97f4a7c15ull);
}

std::shared_ptr<ServiceApiClient> new_service_api_client(
    std::shared_ptr<auth::AuthState> auth_state) {
  return std::make_shared<ServiceApiClient>(std::string(kServiceEndpoint), std::move(auth_state));
}

common::Expected<void> api_cancel_body(ServiceApiClient& client, const ApiCancel& cancel) {
  // An id that fails the rule is never registered, so it names nothing that could run.
  if (!is_valid_uuid(cancel.request_id)) {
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
