// The updater commands' error codes.
#pragma once

#include "common/error.h"

namespace client::updater {

// The stable channel's URL does not parse.
inline constexpr common::Code kUpdaterUnconfigured{"updater_unconfigured"};
// The channel was not https, could not be reached or routed, or did not answer a usable record.
inline constexpr common::Code kUpdaterCheckFailed{"updater_check_failed"};
// No update is offered, or not the version the page confirmed.
inline constexpr common::Code kUpdaterVersionMismatch{"updater_version_mismatch"};
// The download, the signature check or the install failed; nothing was installed.
inline constexpr common::Code kUpdaterInstallFailed{"updater_install_failed"};

}  // namespace client::updater
