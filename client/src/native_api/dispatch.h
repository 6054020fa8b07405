// dispatch_command: the one invoke handler, mapping each command name onto its handler.
#pragma once

#include "lib/app.h"

namespace client::native_api {

// For a name of the command table: takes the arguments in the table's order and answers a
// synchronous command on the calling (UI) thread before returning, or starts the task of an
// asynchronous one; returns true. For any other name returns false and leaves the call alone.
bool dispatch_command(App& app, Invocation& call);

}  // namespace client::native_api
