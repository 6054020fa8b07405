// Reading and checking the requests of the voice commands.
#include "api/voice_events/voice_records.h"

#include <algorithm>
#include <array>
#include <span>

#include "api/request_envelope.h"

#include "api/voice_events/realtime_ids.h"
#include "api/voice_events/voice_events_codes.h"
#include "common/base64.h"
#include "common/identifiers.h"
#include "common/text_units.h"
#include "common/white_space.h"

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
  // The envelope is read before any other field, so a record with a bad envelope fails before the
  // remaining fields are looked at.
  if (auto envelope = api::read_request_envelope(*record, r); !envelope) {
    return common::fail(std::move(envelope.error()));
  }
  // The three optional strings are read in this order, and the first one that fails ends the read.
  // A null or absent value leaves its optional empty, which validate_voice_open later uses to tell
  // the meeting form from the direct form.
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
  // An absent microphoneSource keeps the default, host. A present one must be a string equal to
  // exactly "host" or "tessary", and any other text is refused.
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

// Every failed test returns the same kVoiceEventsRejected, so a caller cannot tell which rule the
// request broke.
common::Expected<void> validate_voice_open(const VoiceEventsOpenRequest& request) {
  const auto refuse = common::fail(kVoiceEventsRejected);
  if (request.auth_epoch == 0) {
    return refuse;
  }
  if (!realtime::is_canonical_uuid_text(request.request_id)) {
    return refuse;
  }
  // The meeting form forbids both sessionId and modelId. For example, a valid meetingNumber
  // together with a valid sessionId is still refused. Without a meetingNumber, both sessionId and
  // modelId are required and each must pass its own check.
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

namespace {

using common::JsonError;

// Opens the record and reads its envelope, then the rest of its fields through read_rest.
template <class Record, class ReadRest>
common::Expected<Record, JsonError> read_enveloped(const common::JsonValue& v,
                                                   std::span<const common::JsonField> fields,
                                                   ReadRest read_rest) {
  // read_record opens the record against the field list and hands it to the lambda. Through
  // and_then, read_rest only runs once the envelope has been read without error.
  return api::read_record<Record>(v, fields, [&](const common::JsonRecord& record, Record& r) {
    return api::read_request_envelope(record, r).and_then([&] { return read_rest(record, r); });
  });
}

// The first two tests of the turn and microphone checks: a non-zero epoch, then a canonical
// request id.
template <class Record>
bool has_epoch_and_request_id(const Record& r) {
  // The && stops at a zero epoch, so the request id of such a record is never checked.
  return r.auth_epoch != 0 && realtime::is_canonical_uuid_text(r.request_id);
}

}  // namespace

common::Expected<TextTurn, JsonError> read_text_turn(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 5> kFields{{
      {"schemaVersion"},
      {"requestId"},
      {"authEpoch"},
      {"turnId"},
      {"text"},
  }};
  return read_enveloped<TextTurn>(v, kFields, [](const common::JsonRecord& record, TextTurn& r) {
    // The fields are read one after another, turnId first, and the first failure stops the chain
    // with its error.
    return api::read_field(record.string("turnId"), r.turn_id).and_then([&] {
      return api::read_field(record.string("text"), r.text);
    });
  });
}

common::Expected<MicFrame, JsonError> read_mic_frame(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 6> kFields{{
      {"schemaVersion"},
      {"requestId"},
      {"authEpoch"},
      {"sequence"},
      {"sampleOffset"},
      {"pcm16Base64"},
  }};
  return read_enveloped<MicFrame>(v, kFields, [](const common::JsonRecord& record, MicFrame& r) {
    // sequence, then sampleOffset, then the Base64 text are read in that order. Both numbers are
    // read as std::uint64_t.
    return api::read_field(record.integer<std::uint64_t>("sequence"), r.sequence)
        .and_then([&] {
          return api::read_field(record.integer<std::uint64_t>("sampleOffset"), r.sample_offset);
        })
        .and_then([&] { return api::read_field(record.string("pcm16Base64"), r.pcm16_base64); });
  });
}

common::Expected<MicEnd, JsonError> read_mic_end(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 4> kFields{{
      {"schemaVersion"},
      {"requestId"},
      {"authEpoch"},
      {"sequence"},
  }};
  return read_enveloped<MicEnd>(v, kFields, [](const common::JsonRecord& record, MicEnd& r) {
    return api::read_field(record.integer<std::uint64_t>("sequence"), r.sequence);
  });
}

common::Expected<void> validate_text_turn(const TextTurn& turn) {
  const auto refuse = common::fail(kVoiceEventsRejected);
  if (!has_epoch_and_request_id(turn) || turn.schema_version != 1 ||
      !realtime::is_canonical_uuid_text(turn.turn_id)) {
    return refuse;
  }
  const std::string& text = turn.text;
  // The byte bound is tested before the scalar count. For example, 1024 four-byte characters make
  // 4096 bytes and 1024 scalars, so they pass, while 1025 ASCII characters pass the byte test but
  // fail the count.
  if (text.empty() || text.size() > 4096 || common::utf8_scalar_count(text) > 1024) {
    return refuse;
  }
  // An embedded NUL is refused anywhere in the text. A text made only of white space is refused
  // once trimming leaves nothing.
  if (text.find('\0') != std::string::npos || common::trim_white_space(text).empty()) {
    return refuse;
  }
  return {};
}

common::Expected<void> validate_mic_frame(const MicFrame& frame) {
  const auto refuse = common::fail(kVoiceEventsRejected);
  if (!has_epoch_and_request_id(frame) || frame.schema_version != 1 ||
      frame.sequence >= kMaxMicFrames) {
    return refuse;
  }
  // A frame must start exactly sequence × 2400 samples in. For sequence 3 only an offset of 7200
  // passes: 7201 fails the remainder test and 4800 fails the quotient test.
  if (!is_mic_sample_offset(frame.sequence, frame.sample_offset)) {
    return refuse;
  }
  const std::string& pcm = frame.pcm16_base64;
  // Only the exact length and the alphabet of each character are checked. The Base64 text is never
  // decoded here.
  if (pcm.size() != kMicFrameBase64Bytes ||
      !std::all_of(pcm.begin(), pcm.end(), common::is_base64_alphabet)) {
    return refuse;
  }
  return {};
}

common::Expected<void> validate_mic_end(const MicEnd& end) {
  // The end may carry sequence equal to kMaxMicFrames, while a frame's sequence must stay below
  // it. The end counts the frames sent, so frames 0 to 38999 end with 39000.
  if (!has_epoch_and_request_id(end) || end.sequence > kMaxMicFrames || end.schema_version != 1) {
    return common::fail(kVoiceEventsRejected);
  }
  return {};
}

}  // namespace client::voice_events
