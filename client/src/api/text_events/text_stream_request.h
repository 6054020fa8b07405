// The upgrade request of a text stream socket: its URL and the three headers that say who asks
// and what it follows.
#pragma once

#include <string>
#include <string_view>

#include "api/text_events/text_records.h"
#include "common/error.h"
#include "network/websocket/websocket_connect.h"

namespace client::text_events {

// The longest subscription text the service is sent.
inline constexpr std::size_t kMaxSubscriptionBytes = 1024;

// "/api/meetings/{meetingNumber}/agents/{agentUserId}/text-turns/{turnId}/events", the binding's
// values inserted as they are.
std::string text_stream_path(const TextEventsBinding& binding);

// The "X-Character-Text-Subscription" value: meetingId, joinedAt, agentRuntimeId, streamId (null
// for a fresh stream) and afterSequence, compact with the keys in byte order.
// "text_events_rejected" when it is longer than kMaxSubscriptionBytes or holds a byte the header
// cannot carry.
common::Expected<std::string> text_subscription_header(const TextEventsOpenRequest& request);

// The upgrade request for endpoint + path, with "Authorization", "X-Character-Auth-Provider" and
// "X-Character-Text-Subscription" in that order. "text_events_rejected" when the URL does not
// parse or a header value cannot be carried: nothing is connected for it.
common::Expected<network::WebSocketRequest> text_stream_request(
    std::string_view endpoint, const TextEventsOpenRequest& request, std::string_view token);

}  // namespace client::text_events
