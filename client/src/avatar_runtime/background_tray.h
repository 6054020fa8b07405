// The tray icon of background output: built once by the setup step, hidden until output runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace client {

inline constexpr std::string_view kBackgroundTrayId = "character-output";

// Builds the tray icon "character-output" with its three items and its title, with on_menu as
// the menu handler, then hides it. Fails with the shell's error of the first step that failed.
common::Expected<void, platform::shell::ShellError> build_background_tray(
    platform::shell::Shell& shell, std::function<void(std::string_view)> on_menu);

}  // namespace client
