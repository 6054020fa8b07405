// run_text_stream: one text stream's connection, from the upgrade until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "api/text_events/text_events_client.h"
#include "common/error.h"
#include "kit/asio.h"
#include "kit/time.h"

namespace client::text_events {

// How long one write of the stream task may take: an acknowledgement, or what is queued when a
// ping comes.
inline constexpr std::chrono::seconds kTextWriteTimeout{1};

// Removes every record whose sequence is not greater than `sequence`; the rest keep their order.
void retain_unacked_after(std::deque<UnackedDelta>& unacked, std::uint64_t sequence);

// Connects once (the task never reconnects), then queues the checked frames for the page, sends
// the page's acknowledgements and keeps the stream's limits until one of them ends it. Answers
// the code the stream ended with:
// - "text_events_rejected": the URL or a header value cannot be sent (nothing is connected);
// - "text_events_stale" / "text_events_cancelled": the sign-in changed / the stream was closed;
// - "text_events_timeout": no connection within the connect timeout, or a write not done within
//   kTextWriteTimeout;
// - "text_events_closed": the service closed the connection or ended it, the deadline passed,
//   or the commands channel closed;
// - "text_events_backpressure": the page fell behind (queued frames or bytes, unacknowledged
//   deltas or their bytes, or the oldest of them waiting longer than the ack timeout);
// - "text_events_invalid_frame" and the socket's codes (text_socket_error_code);
// - "text_events_unavailable": the session's state lock is poisoned.
// The socket is released without a close frame. Runs on its task's strand, which the socket's
// reader and writer share.
kit::Task<std::optional<common::Code>> run_text_stream(kit::SteadyClock::time_point deadline,
                                                       TextStreamInputs& inputs);

}  // namespace client::text_events
