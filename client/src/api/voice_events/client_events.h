// The JSON events a voice session sends to the service, and their written form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace client::voice_events {

// A client event. nlohmann::json keeps the members of every object, nested ones included, in
// ascending byte order of their keys, which is the order the service expects them written in.
using ClientEvent = nlohmann::json;

// Events whose id is a prefix and a fresh random version-4 UUID. "voice_events_unavailable" when
// the random source fails.
common::Expected<ClientEvent> keepalive_event();    // "session.update", "keepalive-…"
common::Expected<ClientEvent> cancel_event();       // "response.cancel", "cancel-…"
common::Expected<ClientEvent> mic_commit_event();   // "input_audio_buffer.commit", "mic-commit-…"
common::Expected<ClientEvent> mute_commit_event();  // "input_audio_mute.commit", "mute-…"
common::Expected<ClientEvent> unmute_commit_event();  // "input_audio_unmute.commit", "unmute-…"

// A typed user turn: the item (event id "item-" + the turn id, item id the turn id itself) and
// the answer it asks for (event id "response-" + the turn id).
ClientEvent text_item_event(std::string_view turn_id, std::string_view text);
ClientEvent response_create_event(std::string_view turn_id);

// The acknowledgement of one delivered audio chunk.
ClientEvent audio_accepted_event(std::string_view delivery_id);

// One microphone frame; the Base64 text goes out as the page sent it, moved into the event.
ClientEvent mic_frame_event(std::string_view session_id, std::uint64_t sequence,
                            std::uint64_t sample_offset, std::string pcm16_base64);

// The one text message the event is sent as: compact, keys in ascending byte order.
// "voice_events_rejected" when a text in it is not UTF-8, which the service could not read.
common::Expected<std::string> write_client_event(const ClientEvent& event);

}  // namespace client::voice_events
