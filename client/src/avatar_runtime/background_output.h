// Background output: showing the main window again, the stop request, hiding and restoring.
#pragma once

#include "avatar_runtime/backend_state.h"
#include "avatar_runtime/background_state.h"
#include "common/error.h"
#include "kit/asio.h"

namespace client {

class App;

namespace avatar {

inline constexpr common::Code kAvatarBackgroundInactive{"avatar_background_inactive"};
inline constexpr common::Code kAvatarBackgroundUnavailable{"avatar_background_unavailable"};

// Shows the window "main", then un-minimises and focuses it (failures of these two are
// dropped). "avatar_background_unavailable" when the window is missing or cannot be shown.
common::Expected<void> show_main_window(App& app);

// The tray's "output-stop": records the stop request, then shows the main window (its result
// dropped). Runs on the runtime; the window is shown through the UI thread.
kit::Task<void> background_stop_task(App& app);

// avatar_background_hide: "avatar_background_inactive" unless a backend session is active;
// then shows the tray icon and hides the main window, "avatar_background_unavailable" when
// either is missing or the shell refuses. A step that succeeded stays done.
common::Expected<void> avatar_background_hide_impl(App& app, BackendState& backend);

// avatar_background_restore: show_main_window (its failure is the answer); then, with no active
// backend session, hides the tray icon (a missing icon is no failure).
common::Expected<void> avatar_background_restore_impl(App& app, BackendState& backend);

}  // namespace avatar
}  // namespace client
