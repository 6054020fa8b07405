// CommandReply: how a session or stream task answers a command that handed it an item.
#pragma once

#include <optional>

#include "common/error.h"
#include "kit/oneshot.h"

namespace client::realtime {

// No code is success. Dropping the reply unanswered (the item was dropped with its channel)
// tells the waiting command that the task is gone.
using CommandReply = kit::OneShotSender<std::optional<common::Code>>;
using CommandReplyReceiver = kit::OneShotReceiver<std::optional<common::Code>>;

}  // namespace client::realtime
