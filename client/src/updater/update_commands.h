// The updater's two commands: update_check and update_install.
#pragma once

#include <string>

#include "kit/asio.h"
#include "lib/app.h"
#include "platform/shell/invoke.h"

namespace client::updater {

// Resolves with null (no update) or {"version", "notes"} (notes null when the record has none);
// rejects with {"code": kUpdaterUnconfigured or kUpdaterCheckFailed}.
kit::Task<platform::shell::Reply> update_check(App* app);

// Checks again; the offered version text must equal `expected_version` byte for byte (else, or
// without an offer, {"code": kUpdaterVersionMismatch}). Then downloads the package into memory
// (download_package: at most kPackageLimit, within the plugin's limits), verifies it against the
// plugin's key and installs it with stage_and_swap into the plugin's install folder; any failure
// there is {"code": kUpdaterInstallFailed} with nothing installed. After an install the client
// ends with exit code 0 through the shell's exit path and the command never answers.
kit::Task<platform::shell::Reply> update_install(App* app, std::string expected_version);

}  // namespace client::updater
