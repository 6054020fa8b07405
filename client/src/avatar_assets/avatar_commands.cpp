// The bodies of avatar_catalog and avatar_read.
#include "avatar_assets/avatar_commands.h"

#include <utility>

#include "kit/blocking_pool.h"
#include "morvek/resource_directory.h"
#include "native_api/replies.h"

namespace client::avatar {

namespace {

using platform::shell::Reply;

// Takes the permit, finds the pack and runs work(location) -> Reply on the blocking pool.
template <class Work>
kit::Task<Reply> run_pack_operation(std::shared_ptr<AvatarAssets> assets,
                                    AvatarCommandEnvironment environment, Work work) {
  // The gate holds one permit and try_acquire does not wait. A call that arrives while a catalog
  // load or asset read holds the permit is rejected as busy at once.
  auto permit = assets->gate.try_acquire();
  if (!permit) {
    co_return native_api::reject_code(kAvatarBusy);
  }
  // The resource directory is looked up for each call. The pack location inside it is computed
  // only after the lookup succeeds.
  std::optional<std::string> resource_dir = environment.resource_directory();
  if (!resource_dir) {
    co_return native_api::reject_code(kAvatarUnavailable);  // the permit goes back here
  }
  // The job owns the permit, the pack location, the optional start hook and the work. It is
  // mutable so that the permit can be moved out of the capture into a local.
  auto job = [permit = std::move(*permit),
              location = pack_location_in(*resource_dir, environment.expected_catalog_sha256),
              started = std::move(environment.job_started), work = std::move(work)]() mutable {
    // Released when the job returns or throws, before its outcome reaches the awaiting task.
    kit::Semaphore::Permit held = std::move(permit);
    // The start hook is optional. The product environment passes an empty one, so this runs only
    // when a caller supplies a hook.
    if (started) {
      started();
    }
    return work(location);
  };
  auto pending = kit::run_blocking(std::move(job));
  auto outcome = co_await std::move(pending);
  // A failed outcome from the blocking pool becomes "avatar_unavailable". A reply the work
  // returned, including its own rejection, passes through unchanged.
  if (!outcome) {
    co_return native_api::reject_code(kAvatarUnavailable);
  }
  co_return std::move(*outcome);
}

}  // namespace

AvatarCommandEnvironment product_avatar_environment() {
  // The product environment takes the application's resource directory lookup and the built-in
  // expected catalog digest, and leaves the start hook empty.
  return AvatarCommandEnvironment{
      animation::application_resource_directory, std::string(built_in_avatar_catalog_sha256()), {}};
}

kit::Task<Reply> avatar_catalog_reply(std::shared_ptr<AvatarAssets> assets,
                                      AvatarCommandEnvironment environment) {
  return run_pack_operation(std::move(assets), std::move(environment),
                            [](const AvatarPackLocation& location) {
                              // Any catalog refusal, whatever its rule, is rejected with the
                              // refusal's code, which is always "avatar_catalog_invalid".
                              auto catalog = load_avatar_catalog(location);
                              if (!catalog) {
                                return native_api::reject_code(catalog.error().code());
                              }
                              return native_api::resolve_json(serialize_avatar_catalog(*catalog));
                            });
}

kit::Task<Reply> avatar_read_reply(std::shared_ptr<AvatarAssets> assets, ReadRequest request,
                                   AvatarCommandEnvironment environment) {
  // Refused before the permit is tried: a malformed request never makes another caller busy.
  if (!read_request_is_well_formed(request)) {
    co_return native_api::reject_code(kAvatarInvalidRequest);
  }
  // The checked request moves into the work, which runs on the pool. A read error is already a
  // code and is rejected as it stands; success returns the bytes as a raw reply.
  auto work = [request = std::move(request)](const AvatarPackLocation& location) {
    auto bytes = read_avatar_asset(location, request);
    if (!bytes) {
      return native_api::reject_code(bytes.error());
    }
    return Reply::raw(std::move(*bytes));
  };
  auto pending = run_pack_operation(std::move(assets), std::move(environment), std::move(work));
  co_return co_await std::move(pending);
}

kit::Task<Reply> avatar_catalog(std::shared_ptr<AvatarAssets> assets, CatalogRequest) {
  return avatar_catalog_reply(std::move(assets), product_avatar_environment());
}

kit::Task<Reply> avatar_read(std::shared_ptr<AvatarAssets> assets, ReadRequest request) {
  return avatar_read_reply(std::move(assets), std::move(request), product_avatar_environment());
}

}  // namespace client::avatar

namespace client::native_api {

common::Expected<avatar::ReadRequest, common::JsonError> read_arg(const common::JsonValue& v,
                                                                  std::string_view,
                                                                  ArgType<avatar::ReadRequest>) {
  // The argument's name is not used. Decoding is left entirely to the avatar module's request
  // reader.
  return avatar::read_read_request(v);
}

common::Expected<avatar::CatalogRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<avatar::CatalogRequest>) {
  // The catalog request is decoded the same way, through the avatar module's reader, with the
  // argument's name unused.
  return avatar::read_catalog_request(v);
}

}  // namespace client::native_api
