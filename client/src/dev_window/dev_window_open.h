// dev_window_open: the developer window, opened once and brought forward afterwards.
#pragma once

#include "kit/asio.h"
#include "platform/shell/invoke.h"

namespace client {

class App;

// Shows and focuses the window "developer" when it exists, or creates it (developer_window.h).
// Resolves with null; rejects with "dev_window_unavailable" when the shell fails any step, its
// loop takes no more work, or its UI thread does not take the step within 10 seconds. The look-up
// and the creation run as one step on the UI thread, so calls at the same time still leave at most
// one developer window: the later one finds it.
kit::Task<platform::shell::Reply> dev_window_open(App* app);

}  // namespace client
