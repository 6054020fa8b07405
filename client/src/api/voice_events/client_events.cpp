// Building the client events of a voice session.
#include "api/voice_events/client_events.h"

#include <optional>
#include <utility>

#include "api/voice_events/voice_events_codes.h"
#include "common/json_writer.h"
#include "common/uuid.h"

namespace client::voice_events {

namespace {

// An event with nothing but its type and an id drawn fresh from the random source.
common::Expected<ClientEvent> random_id_event(std::string_view prefix, std::string_view type) {
  // When the random source fails, each random-id event fails with "voice_events_unavailable"
  // instead of going out with some other id.
  std::optional<std::string> uuid = common::random_uuid_v4_text();
  if (!uuid) {
    return common::fail(kVoiceEventsUnavailable);
  }
  ClientEvent event = ClientEvent::object();
  event["event_id"] = std::string(prefix) + *uuid;
  event["type"] = type;
  return event;
}

}  // namespace

common::Expected<ClientEvent> keepalive_event() {
  auto event = random_id_event("keepalive-", "session.update");
  // The session member is added only on success; a failed event is returned untouched with its
  // code.
  if (event) {
    (*event)["session"] = {{"type", "realtime"}};
  }
  return event;
}

common::Expected<ClientEvent> cancel_event() {
  return random_id_event("cancel-", "response.cancel");
}

common::Expected<ClientEvent> mic_commit_event() {
  return random_id_event("mic-commit-", "input_audio_buffer.commit");
}

common::Expected<ClientEvent> mute_commit_event() {
  return random_id_event("mute-", "input_audio_mute.commit");
}

common::Expected<ClientEvent> unmute_commit_event() {
  return random_id_event("unmute-", "input_audio_unmute.commit");
}

ClientEvent text_item_event(std::string_view turn_id, std::string_view text) {
  // The content array holds the single input_text part; its keys, like the item's, may be set in
  // any order because the object sorts them when written.
  ClientEvent content = ClientEvent::object();
  content["text"] = text;
  content["type"] = "input_text";
  ClientEvent item = ClientEvent::object();
  item["content"] = ClientEvent::array({std::move(content)});
  item["id"] = turn_id;
  item["role"] = "user";
  item["type"] = "message";
  ClientEvent event = ClientEvent::object();
  // Both ids derive from the turn id: for turn "t7" the event id is "item-t7" with item id "t7",
  // and response_create_event gives "response-t7".
  event["event_id"] = "item-" + std::string(turn_id);
  event["item"] = std::move(item);
  event["type"] = "conversation.item.create";
  return event;
}

ClientEvent response_create_event(std::string_view turn_id) {
  ClientEvent event = ClientEvent::object();
  event["event_id"] = "response-" + std::string(turn_id);
  event["type"] = "response.create";
  return event;
}

ClientEvent audio_accepted_event(std::string_view delivery_id) {
  ClientEvent event = ClientEvent::object();
  event["delivery_id"] = delivery_id;
  event["type"] = "vq.direct.audio.accepted";
  return event;
}

ClientEvent mic_frame_event(std::string_view session_id, std::uint64_t sequence,
                            std::uint64_t sample_offset, std::string pcm16_base64) {
  ClientEvent event = ClientEvent::object();
  // The Base64 text is moved into the event, so the parameter is left moved-from; write_mic_frame
  // releases its own member separately.
  event["pcm16_base64"] = std::move(pcm16_base64);
  event["sample_offset"] = sample_offset;
  // The unsigned literal makes the version an unsigned integer, written as 1 with no fraction.
  event["schema_version"] = 1u;
  event["sequence"] = sequence;
  event["session_id"] = session_id;
  event["type"] = "vq.direct.mic";
  return event;
}

common::Expected<std::string> write_client_event(const ClientEvent& event) {
  auto text = common::write_json(event);
  // write_json's own error detail is dropped: every writer failure maps to the one code.
  if (!text) {
    return common::fail(kVoiceEventsRejected);
  }
  return std::move(*text);
}

}  // namespace client::voice_events
