// The closes sent at quit, bounded so that they never hold the end of the process for long.
#include "api/business/quit_close.h"

#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/auth/auth_state.h"
#include "api/device_media/device_media.h"
#include "common/uuid.h"
#include "kit/ordered_wait.h"

namespace client::api {

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

kit::Task<void> close_open_direct_sessions(std::shared_ptr<ServiceApiClient> client,
                                           ApiCaller call, kit::SteadyClock::time_point deadline) {
  common::Expected<auth::Bearer> bearer = auth::current_bearer(client->auth_state());
  if (!bearer) {
    co_return;
  }
  const std::uint32_t epoch = bearer->auth_epoch;
  const std::vector<std::string> paths =
      take_open_direct_sessions(client->open_direct_sessions(), epoch);
  if (paths.empty()) {
    co_return;
  }
  const kit::Executor executor = co_await kit::asio::this_coro::executor;
  std::vector<kit::ChildTask<ApiResult>> closes;
  closes.reserve(paths.size());
  for (const std::string& path : paths) {
    forget_direct_session(client->device_media(), epoch, path);
    // The id only names the exchange on this side; the service never sees it.
    std::string request_id = common::random_uuid_v4_text().value_or(std::string());
    closes.push_back(kit::spawn_child(
        executor, call(client, std::move(request_id), epoch, "POST", path + "/close",
                       std::nullopt, bearer->token)));
  }
  // They run side by side: waiting for each in turn still ends by the one deadline.
  for (kit::ChildTask<ApiResult>& close : closes) {
    kit::Task<std::size_t> waiting = kit::wait_in_order(kit::finished(close), kit::reached(deadline));
    if (co_await std::move(waiting) != 0) {
      break;  // the deadline: every close still out is dropped with its handle
    }
  }
}

#pragma GCC diagnostic pop

void close_direct_sessions_at_quit(kit::Runtime& runtime, const NativeServices& services,
                                   std::chrono::milliseconds limit, ApiCaller call) {
  if (!services.is_ready()) {
    return;
  }
  const kit::SteadyClock::time_point deadline = kit::SteadyClock::now() + limit;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  runtime.spawn(close_open_direct_sessions(services.clients()->api, std::move(call), deadline),
                [done](const kit::Expected<void, kit::TaskError>&) { done->set_value(); });
  // The task ends by its deadline itself; this bound only keeps a runtime that no longer runs
  // tasks from holding the exit.
  ended.wait_until(deadline);
}

}  // namespace client::api
