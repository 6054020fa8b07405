// Downloading an update package into memory within the updater's time limits.
#pragma once

#include <optional>
#include <string>

#include "common/parsed_url.h"
#include "kit/asio.h"
#include "updater/updater_plugin.h"

namespace client::updater {

// One GET of the package at `url` asking for "application/octet-stream" (updater_get), its whole
// body held in memory. Empty when the client cannot be built or the request fails, the status is
// outside 200 to 299, the body declares or grows past kPackageLimit, a read fails, or a limit of
// plugin.limits passes: download_idle before the answer's head or between two pieces of the
// body, or whole_download_limit of the declared size, counted from the request, before the
// body's end. Nothing of a download cut short is handed out; its connection is closed.
kit::Task<std::optional<std::string>> download_package(UpdaterPlugin plugin,
                                                       common::ParsedUrl url);

}  // namespace client::updater
