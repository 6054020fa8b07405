// The three token-store commands over the services' store factory and permit.
#include "credentials/token_store_commands.h"

#include <array>
#include <optional>
#include <type_traits>
#include <utility>

#include "credentials/dpapi_token_store.h"
#include "credentials/persist_token.h"
#include "kit/blocking_pool.h"
#include "native_api/replies.h"

namespace client::credentials {

namespace {

using native_api::reject_code;
using platform::shell::Reply;

// Waits for the permit, then runs work on the blocking pool with the permit moved into the job,
// which gives it back when the work has ended. Nothing when the permit or the blocking task
// failed (the pool was gone, or the work ended by an unexpected failure).
template <class Work>
kit::Task<std::optional<std::invoke_result_t<Work&>>> with_token_store_permit(
    std::shared_ptr<kit::Semaphore> permits, Work work) {
  using Result = std::invoke_result_t<Work&>;
  // The permit is awaited before any file work, so commands run one at a time in the order they
  // asked; an empty result means no permit was had, and each caller maps that to its own code.
  auto permit = co_await permits->acquire();
  if (!permit) {
    co_return std::nullopt;
  }
  // The lambda is mutable so that the captured permit can be moved out into the job's local. From
  // here the job owns the permit, so abandoning this coroutine while the work runs does not free
  // the file early.
  auto job = [permit = std::move(*permit), work = std::move(work)]() mutable -> Result {
    // Given back on every way out of the work: its end, or a failure escaping it.
    kit::Semaphore::Permit held = std::move(permit);
    return work();
  };
  // An empty outcome means the blocking job did not give a result; otherwise it holds the work's
  // own Expected, passed on unchanged.
  auto outcome = co_await kit::run_blocking(std::move(job));
  if (!outcome) {
    co_return std::nullopt;
  }
  co_return std::move(*outcome);
}

}  // namespace

// The result nests three layers: the helper's optional, the store's Expected and the optional
// token. Both outer failures fold into one code, as the check below shows.
kit::Task<Reply> auth_store_load(App* app, std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return reject_code(auth::kAuthTransportUnavailable);
  }
  const std::shared_ptr<ServiceClients> clients = services->clients();
  // The path comes from the application identifier; its error code goes to the page as it is.
  auto path = token_file_path(app->identifier());
  if (!path) {
    co_return reject_code(path.error());
  }
  auto work =
      [stores = clients->token_stores,
       path = std::move(*path)]() -> common::Expected<std::optional<std::string>, TokenStoreError> {
    // The store is built inside the job, on the blocking pool and under the permit, so building it
    // is serialised with the file work too.
    auto store = stores(path);
    if (!store) {
      return common::fail(store.error());
    }
    return (*store)->load();
  };
  auto loaded = co_await with_token_store_permit(clients->token_store_permit, std::move(work));
  // A missing outcome and every TokenStoreError kind alike become kAuthStoreUnavailable; the
  // store's own kinds never reach the page.
  if (!loaded || !*loaded) {
    co_return reject_code(auth::kAuthStoreUnavailable);
  }
  // An empty token means nothing is stored, which is answered with null rather than a rejection.
  if (!**loaded) {
    co_return native_api::resolve_null();
  }
  co_return native_api::resolve_json(nlohmann::ordered_json(std::move(***loaded)));
}

// The token is checked here, so a stale request is rejected without waiting for the permit.
// persist_token checks it again under the permit, because the sign-in may move on while the
// request waits.
kit::Task<Reply> auth_store_save(StoreSave request, App* app,
                                 std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return reject_code(auth::kAuthTransportUnavailable);
  }
  const std::shared_ptr<ServiceClients> clients = services->clients();
  if (auto verified =
          auth::verify_auth_token(*clients->auth_state, request.auth_epoch, request.token);
      !verified) {
    co_return reject_code(verified.error());
  }
  auto path = token_file_path(app->identifier());
  if (!path) {
    co_return reject_code(path.error());
  }
  // The job takes its own auth state pointer, epoch and moved token, so it needs nothing from the
  // request once this coroutine is suspended.
  auto work = [stores = clients->token_stores, path = std::move(*path), state = clients->auth_state,
               epoch = request.auth_epoch,
               token = std::move(request.token)]() -> common::Expected<void> {
    auto store = stores(path);
    if (!store) {
      // A store that cannot be built gets the same code as a failed save.
      return common::fail(auth::kAuthStoreUnavailable);
    }
    return persist_token(*state, epoch, token, **store);
  };
  auto saved = co_await with_token_store_permit(clients->token_store_permit, std::move(work));
  // A missing outcome (no permit, or a failed blocking job) is kAuthStoreUnavailable; otherwise
  // persist_token's code is passed on.
  if (!saved) {
    co_return reject_code(auth::kAuthStoreUnavailable);
  }
  co_return *saved ? native_api::resolve_null() : reject_code(saved->error());
}

kit::Task<Reply> auth_store_clear(App* app, std::shared_ptr<NativeServices> services) {
  if (!services->is_ready()) {
    co_return reject_code(auth::kAuthTransportUnavailable);
  }
  const std::shared_ptr<ServiceClients> clients = services->clients();
  auto path = token_file_path(app->identifier());
  if (!path) {
    co_return reject_code(path.error());
  }
  auto work = [stores = clients->token_stores,
               path = std::move(*path)]() -> common::Expected<void> {
    auto store = stores(path);
    if (!store) {
      return common::fail(auth::kAuthStoreUnavailable);
    }
    // Every TokenStoreError kind from clear becomes kAuthLocalClearFailed, while a store that
    // cannot be built stays kAuthStoreUnavailable.
    if (!(*store)->clear()) {
      return common::fail(auth::kAuthLocalClearFailed);
    }
    return {};
  };
  auto cleared = co_await with_token_store_permit(clients->token_store_permit, std::move(work));
  // Unlike load and save, a missing outcome here is reported as a failed clear.
  if (!cleared) {
    co_return reject_code(auth::kAuthLocalClearFailed);
  }
  co_return *cleared ? native_api::resolve_null() : reject_code(cleared->error());
}

}  // namespace client::credentials
