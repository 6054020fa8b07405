// Building the text stream's upgrade request.
#include "api/text_events/text_stream_request.h"

#include <nlohmann/json.hpp>

#include "api/text_events/text_events_codes.h"
#include "common/json_writer.h"
#include "common/parsed_url.h"

namespace client::text_events {

namespace {

// A header value carries any byte but the controls below 0x20 (tab excepted) and 0x7F.
bool is_sendable_header_value(std::string_view value) {
  // Each byte is read as unsigned, so UTF-8 bytes of 0x80 and above pass, while CR and LF (0x0D,
  // 0x0A) fall below 0x20 and are refused, which keeps the value on one header line.
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string text_stream_path(const TextEventsBinding& binding) {
  return "/api/meetings/" + binding.meeting_number + "/agents/" + binding.agent_user_id +
         "/text-turns/" + binding.turn_id + "/events";
}

common::Expected<std::string> text_subscription_header(const TextEventsOpenRequest& request) {
  // The keys are set out of byte order here, but nlohmann::json's object keeps them sorted, so the
  // written text starts with afterSequence and ends with streamId.
  nlohmann::json subscription = nlohmann::json::object();
  subscription["afterSequence"] = request.after_sequence;
  subscription["agentRuntimeId"] = request.binding.agent_runtime_id;
  subscription["joinedAt"] = request.joined_at;
  subscription["meetingId"] = request.binding.meeting_id;
  subscription["streamId"] =
      request.stream_id ? nlohmann::json(*request.stream_id) : nlohmann::json(nullptr);
  common::Expected<std::string, common::JsonError> text = common::write_json(subscription);
  // A writer failure, an oversize text and an unsendable byte all give the same code; the size
  // counts bytes of the written text, so exactly 1024 bytes still passes.
  if (!text || text->size() > kMaxSubscriptionBytes || !is_sendable_header_value(*text)) {
    return common::fail(kTextEventsRejected);
  }
  return std::move(*text);
}

common::Expected<network::WebSocketRequest> text_stream_request(
    std::string_view endpoint, const TextEventsOpenRequest& request, std::string_view token) {
  network::WebSocketRequest upgrade;
  upgrade.uri = std::string(endpoint) + text_stream_path(request.binding);
  // Only the joined URL is checked: the endpoint and the binding values, inserted unescaped, must
  // together form something ParsedUrl accepts.
  if (!common::ParsedUrl::parse(upgrade.uri)) {
    return common::fail(kTextEventsRejected);
  }
  std::string authorization = "Bearer " + std::string(token);
  // The token is checked inside the full header value, so a token with a control byte refuses the
  // request before any header is added.
  if (!is_sendable_header_value(authorization)) {
    return common::fail(kTextEventsRejected);
  }
  upgrade.headers.emplace_back("Authorization", std::move(authorization));
  upgrade.headers.emplace_back("X-Character-Auth-Provider", "marlect-bearer-v1");
  // Built last; its refusal returns no request, and its own code is passed on unchanged.
  common::Expected<std::string> subscription = text_subscription_header(request);
  if (!subscription) {
    return common::fail(subscription.error());
  }
  upgrade.headers.emplace_back("X-Character-Text-Subscription", std::move(*subscription));
  return upgrade;
}

}  // namespace client::text_events
