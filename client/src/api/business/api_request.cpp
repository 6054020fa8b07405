// The service API command: the page's request checked, authorised, registered, raced against its
// epoch, its cancellation and its deadline, settled and booked.
#include "api/business/api_request.h"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/device_media/device_media.h"
#include "common/json_writer.h"
#include "kit/cancel_signal.h"
#include "kit/ordered_wait.h"
#include "kit/time.h"
#include "native_api/replies.h"

namespace client::api {

namespace {

constexpr std::string_view kCloseSuffix = "/close";
constexpr std::string_view kStartSuffix = "/direct-sessions";

// A running request's hold on its registry entry: removes it on every way out, the task's
// destruction included. The entry under its key is its own, since a present key is refused.
class RequestRegistration {
 public:
  RequestRegistration(std::shared_ptr<ServiceApiClient> client, ApiRequestKey key)
      : client_(std::move(client)), key_(std::move(key)) {}
  RequestRegistration(const RequestRegistration&) = delete;
  RequestRegistration& operator=(const RequestRegistration&) = delete;
  ~RequestRegistration() {
    auto registry = client_->requests().lock();
    // A poisoned registry is left as it is, the entry with it.
    if (!registry.poisoned()) {
      registry->erase(key_);
    }
  }

 private:
  std::shared_ptr<ServiceApiClient> client_;
  ApiRequestKey key_;
};

// Enters the request's publishing side under its key.
common::Expected<void> enter_request(ServiceApiClient& client, const ApiRequestKey& key,
                                     kit::CancelSource source) {
  auto registry = client.requests().lock();
  if (registry.poisoned()) {
    return common::fail(kApiTransportUnavailable);
  }
  if (registry->size() >= kMaxRunningApiRequests || registry->contains(key)) {
    return common::fail(kApiRequestRejected);
  }
  registry->emplace(key, std::move(source));
  return {};
}

}  // namespace

ApiCaller real_api_call(network::ProxySelection& selection) {
  return [&selection](std::shared_ptr<ServiceApiClient> client, std::string request_id,
                      std::uint32_t auth_epoch, std::string method, std::string path,
                      std::optional<std::string> body_json, std::string bearer) {
    return api_call(std::move(client), std::move(request_id), auth_epoch, std::move(method),
                    std::move(path), std::move(body_json), std::move(bearer), selection);
  };
}

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<ApiResult> api_request_impl(std::shared_ptr<ServiceApiClient> client, ApiRequest request,
                                      ApiCaller call) {
  if (auto valid = validate_api_route(request); !valid) {
    co_return common::fail(valid.error());
  }
  auth::AuthState& auth = client->auth_state();
  DeviceMedia& media = client->device_media();
  const common::MonotonicClock::time_point accepted = media.clock().now();
  // Only rotations from here on count.
  kit::WatchReceiver<std::uint32_t> epochs = auth::subscribe_auth_epoch(auth);

  common::Expected<auth::Bearer> bearer = auth::current_bearer(auth);
  if (!bearer) {
    co_return common::fail(kApiNotAuthenticated);
  }
  if (bearer->auth_epoch != request.auth_epoch ||
      !auth::auth_epoch_is_current(auth, request.auth_epoch)) {
    co_return common::fail(kApiStaleOperation);
  }
  // The user asked to close the session: the device link loses it now, whatever becomes of the
  // close request itself, even when the registry refuses it below.
  if (request.method == "POST" && request.path.ends_with(kCloseSuffix)) {
    forget_direct_session(media, request.auth_epoch, request.path);
  }

  std::pair<kit::CancelSource, kit::CancelToken> signal = kit::make_cancel_signal();
  kit::CancelToken& cancelled = signal.second;
  ApiRequestKey key{request.auth_epoch, request.request_id};
  if (auto entered = enter_request(*client, key, std::move(signal.first)); !entered) {
    co_return common::fail(entered.error());
  }
  const RequestRegistration registration(client, std::move(key));

  const kit::SteadyClock::time_point deadline =
      kit::SteadyClock::now() + client->request_deadline();
  const kit::Executor executor = co_await kit::asio::this_coro::executor;
  kit::Task<ApiResult> calling = call(client, request.request_id, request.auth_epoch,
                                      request.method, request.path, request.body_json,
                                      std::move(bearer->token));
  // Dropped on every way out but its own win, which abandons its exchange.
  kit::ChildTask<ApiResult> exchange = kit::spawn_child(executor, std::move(calling));
  kit::Task<std::size_t> waiting =
      kit::wait_in_order(kit::changed(epochs), kit::raised(cancelled), kit::finished(exchange),
                         kit::reached(deadline));
  const std::size_t winner = co_await std::move(waiting);
  ApiResult result = common::fail(kApiStaleOperation);
  if (winner == 2) {
    kit::ChildTask<ApiResult>::Result taken = exchange.take();
    // A call that threw is no answer.
    result = taken ? std::move(*taken) : ApiResult(common::fail(kApiTransportUnavailable));
  } else {
    exchange.drop();
  }
  if (winner == 3) {
    co_return common::fail(kApiTimeout);
  }
  if (winner == 1) {
    result = common::fail(kApiCancelled);
  }
  // Whatever came back: an answer outlived by its epoch or its cancellation is discarded.
  if (!auth::auth_epoch_is_current(auth, request.auth_epoch)) {
    co_return common::fail(kApiStaleOperation);
  }
  if (cancelled.is_raised()) {
    co_return common::fail(kApiCancelled);
  }
  if (!result) {
    co_return result;
  }
  if (request.path.ends_with(kCloseSuffix)) {
    forget_direct_session(media, request.auth_epoch, request.path);
    note_direct_session_closed(client->open_direct_sessions(), request.auth_epoch, request.path);
  } else if (request.method == "GET" || request.path.ends_with(kStartSuffix)) {
    record_direct_session(media, request.auth_epoch, request.path, result->body, accepted);
    if (request.method == "POST") {
      note_direct_session_created(client->open_direct_sessions(), request.auth_epoch,
                                  request.path, result->body);
    }
  }
  co_return result;
}

kit::Task<platform::shell::Reply> api_request(ApiRequest request,
                                              std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return native_api::reject_code(auth::kAuthTransportUnavailable);
  }
  std::shared_ptr<ServiceApiClient> client = services->clients()->api;
  kit::Task<ApiResult> requesting =
      api_request_impl(std::move(client), std::move(request), real_api_call());
  const ApiResult answer = co_await std::move(requesting);
  if (!answer) {
    co_return native_api::reject_code(answer.error());
  }
  common::Expected<std::string, common::JsonError> written = serialize_api_response(*answer);
  if (!written) {
    co_return platform::shell::Reply::rejected(nlohmann::json(written.error().message).dump());
  }
  co_return platform::shell::Reply::value(std::move(*written));
}

#pragma GCC diagnostic pop

common::Expected<std::string, common::JsonError> serialize_api_response(
    const ApiResponse& response) {
  return common::write_json(api_response_json(response));
}

}  // namespace client::api
