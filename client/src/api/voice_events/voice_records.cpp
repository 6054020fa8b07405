// Reading and checking the voice_events_open request.
#include "api/voice_events/voice_records.h"

#include <array>

#include "api/request_envelope.h"

#include "api/voice_events/realtime_ids.h"
#include "api/voice_events/voice_events_client.h"
#include "common/identifiers.h"

namespace client::voice_events {

common::Expected<VoiceEventsOpenRequest, common::JsonError> read_voice_events_open(
    const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 8> kFields{{
      {"schemaVersion"},
      {"requestId"},
      {"authEpoch"},
      {"meetingNumber", false},
      {"sessionId", false},
      {"modelId", false},
      {"agentUserId"},
      {"microphoneSource", false},
  }};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  VoiceEventsOpenRequest r;
  if (auto envelope = api::read_request_envelope(*record, r); !envelope) {
    return common::fail(std::move(envelope.error()));
  }
  for (auto [key, slot] :
       {std::pair{"meetingNumber", &r.meeting_number}, std::pair{"sessionId", &r.session_id},
        std::pair{"modelId", &r.model_id}}) {
    auto text = record->nullable_string(key);
    if (!text) {
      return common::fail(std::move(text.error()));
    }
    *slot = std::move(*text);
  }
  auto agent = record->string("agentUserId");
  if (!agent) {
    return common::fail(std::move(agent.error()));
  }
  r.agent_user_id = std::move(*agent);
  if (const common::JsonValue* source = record->get("microphoneSource")) {
    auto text = common::read_string(*source, "microphoneSource");
    if (!text) {
      return common::fail(std::move(text.error()));
    }
    if (*text == "host") {
      r.microphone_source = MicrophoneSource::host;
    } else if (*text == "tessary") {
      r.microphone_source = MicrophoneSource::tessary;
    } else {
      return common::fail(common::json_error(common::JsonRefusal::invalid_value,
                                             "microphoneSource must be \"host\" or \"tessary\""));
    }
  }
  return r;
}

common::Expected<void> validate_voice_open(const VoiceEventsOpenRequest& request) {
  const auto refuse = common::fail(kVoiceEventsRejected);
  if (request.auth_epoch == 0) {
    return refuse;
  }
  if (!realtime::is_canonical_uuid_text(request.request_id)) {
    return refuse;
  }
  if (request.meeting_number) {
    if (request.session_id || request.model_id ||
        !realtime::is_meeting_number(*request.meeting_number)) {
      return refuse;
    }
  } else {
    if (!request.session_id || !realtime::is_canonical_uuid_text(*request.session_id)) {
      return refuse;
    }
    if (!request.model_id || !common::is_realtime_model_id(*request.model_id)) {
      return refuse;
    }
  }
  if (request.schema_version != 1) {
    return refuse;
  }
  if (!realtime::is_agent_user_id(request.agent_user_id)) {
    return refuse;
  }
  return {};
}

}  // namespace client::voice_events
