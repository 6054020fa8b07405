// api_request: one allow-listed request of the page to the service API, bound to its auth epoch,
// cancellable through api_cancel, and booked into the direct-session registry when it succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/business/api_call.h"
#include "api/business/api_route.h"
#include "api/business/service_api_client.h"
#include "api/native_services.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "kit/asio.h"
#include "native_api/command_args.h"
#include "network/policy/proxy_selection.h"
#include "platform/shell/invoke.h"

namespace client::api {

// The command's request: an object of exactly its six keys in any order, bodyJson present even
// when null, or the array of the six values in the order schemaVersion, requestId, authEpoch,
// method, path, bodyJson.
common::Expected<ApiRequest, common::JsonError> parse_api_request(const common::JsonValue& v);

// How a request reaches the service, with api_call's arguments. The command always sends through
// real_api_call() over the process-wide proxy selection; tests bind their own selection, or put
// a function of their own in its place to decide how the call and the request's signals race.
// The task it returns must own everything it uses: a request that ends first drops it running.
using ApiCaller = std::function<kit::Task<ApiResult>(
    std::shared_ptr<ServiceApiClient> client, std::string request_id, std::uint32_t auth_epoch,
    std::string method, std::string path, std::optional<std::string> body_json,
    std::string bearer)>;
ApiCaller real_api_call(network::ProxySelection& selection = network::global_proxy_selection());

// The command's steps once the services are known to be ready:
//   validate_api_route (its code);
//   the acceptance instant on the direct-session registry's clock, and the epoch subscription;
//   the bearer ("api_not_authenticated" without one, "api_stale_operation" when it belongs to
//   another epoch or the request's epoch is not current);
//   a POST to a ".../close" path forgets its direct session before anything else can refuse it;
//   the registry entry ("api_transport_unavailable" when its lock is poisoned,
//   "api_request_rejected" when full or the key is present);
//   the call raced, in this order, against an epoch publication ("api_stale_operation"), the
//   cancel signal ("api_cancelled") and the client's request deadline ("api_timeout"; a call
//   that is done at the same wake-up wins), the losers dropped;
//   unless it timed out, an epoch no longer current ("api_stale_operation") or a raised signal
//   ("api_cancelled") overrides whatever came back;
//   a surviving success on a ".../close" path forgets again and strikes the session from the
//   open ones, and one for a GET or a ".../direct-sessions" path is handed to
//   record_direct_session with the acceptance instant; a create's is also booked as open.
// The registry entry is gone on every way out, also when the task is dropped, unless the
// registry lock is poisoned by then.
kit::Task<ApiResult> api_request_impl(std::shared_ptr<ServiceApiClient> client, ApiRequest request,
                                      ApiCaller call);

// The answer as the page reads it: schemaVersion, requestId, authEpoch, status and body.
common::Expected<std::string, common::JsonError> serialize_api_response(
    const ApiResponse& response);

// The command: "auth_transport_unavailable" with the services failed, else api_request_impl's
// answer written by serialize_api_response (a failure there rejects with the writer's message).
kit::Task<platform::shell::Reply> api_request(ApiRequest request,
                                              std::shared_ptr<NativeServices> services);

}  // namespace client::api

namespace client::native_api {

// The command's argument `request`, read when the dispatcher takes it.
common::Expected<api::ApiRequest, common::JsonError> read_arg(const common::JsonValue& v,
                                                              std::string_view key,
                                                              ArgType<api::ApiRequest>);

}  // namespace client::native_api
