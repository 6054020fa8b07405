// The check of the stable update channel: whether it offers a release newer than this client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "context/app_identity.h"
#include "kit/asio.h"
#include "updater/release_record.h"
#include "updater/updater_plugin.h"

namespace client::updater {

// Appended to the service origin.
inline constexpr std::string_view kStableChannelPath = "/api/desktop-updates/v2/channels/stable";

// An offer, no update (empty), or kUpdaterUnconfigured / kUpdaterCheckFailed.
using ChannelCheck = common::Expected<std::optional<ReleaseOffer>, common::Code>;

// The channel URL (the plugin's origin and kStableChannelPath) is parsed anew: unparsable is
// kUpdaterUnconfigured, not https is kUpdaterCheckFailed before anything is sent. Then one GET
// asking for JSON (updater_get), whole within the plugin's check limit: 204 is no update; another
// status outside 200 to 299, a failed request or route, the limit passing, a body above
// kReleaseRecordLimit or a record read_release_record refuses is kUpdaterCheckFailed. A release is offered only when its version ranks strictly above
// `running_version` (compare_versions).
kit::Task<ChannelCheck> check_stable_channel(
    UpdaterPlugin plugin, std::string running_version = std::string(context::kVersion));

}  // namespace client::updater
