// The commands avatar_catalog and avatar_read: one pack operation at a time in the whole process,
// run on the blocking pool with the AvatarAssets permit travelling along.
//
// The permit is only tried (contention answers "avatar_busy" at once). It moves into the blocking
// job and is given back when that job returns, in every outcome: also when the task awaiting it
// was dropped, so that two reads never overlap.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "avatar_assets/avatar_assets.h"
#include "avatar_assets/avatar_pack.h"
#include "kit/asio.h"
#include "native_api/command_args.h"
#include "platform/shell/invoke.h"

namespace client::avatar {

inline constexpr common::Code kAvatarBusy{"avatar_busy"};
inline constexpr common::Code kAvatarUnavailable{"avatar_unavailable"};

// What a pack operation depends on beyond its request.
struct AvatarCommandEnvironment {
  // The application's resource directory; nothing when it cannot be resolved.
  std::function<std::optional<std::string>()> resource_directory;
  std::string expected_catalog_sha256;
  // Tests only: runs on the blocking pool with the permit held, before the pack is touched.
  std::function<void()> job_started;
};

// The folder of the running program and the built-in catalog digest.
AvatarCommandEnvironment product_avatar_environment();

// The command bodies: the validated catalog as JSON, or the file's bytes as a binary answer; one
// code otherwise.
kit::Task<platform::shell::Reply> avatar_catalog_reply(std::shared_ptr<AvatarAssets> assets,
                                                       AvatarCommandEnvironment environment);
kit::Task<platform::shell::Reply> avatar_read_reply(std::shared_ptr<AvatarAssets> assets,
                                                    ReadRequest request,
                                                    AvatarCommandEnvironment environment);

// The commands, in the product's environment.
kit::Task<platform::shell::Reply> avatar_catalog(std::shared_ptr<AvatarAssets> assets,
                                                 CatalogRequest request);
kit::Task<platform::shell::Reply> avatar_read(std::shared_ptr<AvatarAssets> assets,
                                              ReadRequest request);

}  // namespace client::avatar

namespace client::native_api {

// The two request records, read when the dispatcher takes the argument `request`.
common::Expected<avatar::ReadRequest, common::JsonError> read_arg(const common::JsonValue& v,
                                                                  std::string_view key,
                                                                  ArgType<avatar::ReadRequest>);
common::Expected<avatar::CatalogRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key, ArgType<avatar::CatalogRequest>);

}  // namespace client::native_api
