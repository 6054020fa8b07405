// Reading and checking the requests of the text commands.
#include "api/text_events/text_records.h"

#include <array>

#include "api/request_envelope.h"

#include "api/text_events/text_events_codes.h"
#include "api/voice_events/realtime_ids.h"

namespace client::text_events {

namespace {

using common::JsonError;

// Reads only the shape: six texts, then two unsigned integers, into a fresh binding, returning the
// first read error as it comes. Whether the values are acceptable is left to validate_binding.
common::Expected<TextEventsBinding, JsonError> read_binding(const common::JsonValue& v) {
  // The order here is the order of the values when the binding arrives as an array instead of an
  // object.
  static constexpr std::array<common::JsonField, 8> kFields{{
      {"meetingId"},
      {"meetingNumber"},
      {"agentUserId"},
      {"agentRuntimeId"},
      {"turnId"},
      {"speakerUserId"},
      {"speakerJoinedAt"},
      {"floorRevision"},
  }};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  TextEventsBinding b;
  // Each pair ties a key to the member it fills, so one loop reads all six texts and stops at the
  // first key that is missing or not a text.
  for (auto [key, slot] :
       {std::pair{"meetingId", &b.meeting_id}, std::pair{"meetingNumber", &b.meeting_number},
        std::pair{"agentUserId", &b.agent_user_id},
        std::pair{"agentRuntimeId", &b.agent_runtime_id}, std::pair{"turnId", &b.turn_id},
        std::pair{"speakerUserId", &b.speaker_user_id}}) {
    auto text = record->string(key);
    if (!text) {
      return common::fail(std::move(text.error()));
    }
    *slot = std::move(*text);
  }
  for (auto [key, slot] : {std::pair{"speakerJoinedAt", &b.speaker_joined_at},
                           std::pair{"floorRevision", &b.floor_revision}}) {
    // Read as unsigned with no upper bound here; validate_binding later refuses 0 and anything
    // above kMaxPageInteger.
    auto number = record->integer<std::uint64_t>(key);
    if (!number) {
      return common::fail(std::move(number.error()));
    }
    *slot = *number;
  }
  return b;
}

// Inclusive at both ends and excludes zero, so a floorRevision of 0 or of kMaxPageInteger + 1 is
// refused while 1 and kMaxPageInteger pass.
bool within_page_range(std::uint64_t value) {
  return value >= 1 && value <= realtime::kMaxPageInteger;
}

}  // namespace

common::Expected<TextEventsOpenRequest, JsonError> read_text_events_open(
    const common::JsonValue& v) {
  // streamId is the one key that must be present even when null.
  static constexpr std::array<common::JsonField, 7> kFields{{
      {"schemaVersion"},
      {"requestId"},
      {"authEpoch"},
      {"joinedAt"},
      {"binding"},
      {"streamId"},
      {"afterSequence"},
  }};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  TextEventsOpenRequest r;
  // The shared envelope reader fills r's common request fields from the same record before the
  // open's own keys are read.
  if (auto envelope = api::read_request_envelope(*record, r); !envelope) {
    return common::fail(std::move(envelope.error()));
  }
  auto joined = record->integer<std::uint64_t>("joinedAt");
  if (!joined) {
    return common::fail(std::move(joined.error()));
  }
  r.joined_at = *joined;
  // The nested binding goes through its own exact-key reader, and its error is passed up
  // unchanged.
  auto binding = read_binding(*record->get("binding"));
  if (!binding) {
    return common::fail(std::move(binding.error()));
  }
  r.binding = std::move(*binding);
  // A JSON null becomes an empty optional, which validate_text_open treats as a request for a
  // fresh stream.
  auto stream = record->nullable_string("streamId");
  if (!stream) {
    return common::fail(std::move(stream.error()));
  }
  r.stream_id = std::move(*stream);
  auto after = record->integer<std::uint64_t>("afterSequence");
  if (!after) {
    return common::fail(std::move(after.error()));
  }
  r.after_sequence = *after;
  return r;
}

common::Expected<void> validate_binding(const TextEventsBinding& b) {
  using namespace realtime;
  if (!is_canonical_uuid_text(b.meeting_id) || !is_meeting_number(b.meeting_number) ||
      !is_agent_user_id(b.agent_user_id) || !is_canonical_uuid_text(b.agent_runtime_id) ||
      !is_canonical_uuid_text(b.turn_id) || !is_speaker_user_id(b.speaker_user_id) ||
      !within_page_range(b.speaker_joined_at) || !within_page_range(b.floor_revision)) {
    return common::fail(kTextEventsRejected);
  }
  return {};
}

// Checks run in a fixed order, and every failure gives the same code, so the order only decides
// which check does the work.
common::Expected<void> validate_text_open(const TextEventsOpenRequest& r) {
  const auto refuse = common::fail(kTextEventsRejected);
  if (r.auth_epoch == 0 || !realtime::is_canonical_uuid_text(r.request_id)) {
    return refuse;
  }
  if (!validate_binding(r.binding)) {
    return refuse;
  }
  if (r.schema_version != 1) {
    return refuse;
  }
  // Unlike joinedAt, afterSequence may be 0; only its upper bound is checked here.
  if (!within_page_range(r.joined_at) || r.after_sequence > realtime::kMaxPageInteger) {
    return refuse;
  }
  // A fresh stream must start from nothing: a null streamId with afterSequence 0 passes, but with
  // afterSequence 5 it is refused. A resumed stream needs a canonical id and may carry any
  // afterSequence up to the limit.
  if (!r.stream_id) {
    return r.after_sequence == 0 ? common::Expected<void>{} : refuse;
  }
  return realtime::is_canonical_uuid_text(*r.stream_id) ? common::Expected<void>{} : refuse;
}

common::Expected<Ack, JsonError> read_ack(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 4> kFields{{
      {"requestId"},
      {"authEpoch"},
      {"streamId"},
      {"sequence"},
  }};
  // The chained reads stop at the first failure, so the JsonError returned names the earliest bad
  // field in the order requestId, authEpoch, streamId, sequence.
  return api::read_record<Ack>(v, kFields, [](const common::JsonRecord& record, Ack& r) {
    return api::read_request_id_and_epoch(record, r)
        .and_then([&] { return api::read_field(record.string("streamId"), r.stream_id); })
        .and_then(
            [&] { return api::read_field(record.integer<std::uint64_t>("sequence"), r.sequence); });
  });
}

// Sequence 0 is not refused here; only the upper bound is checked, along with the epoch and both
// ids.
common::Expected<void> validate_ack(const Ack& ack) {
  if (ack.auth_epoch == 0 || !realtime::is_canonical_uuid_text(ack.request_id) ||
      !realtime::is_canonical_uuid_text(ack.stream_id) ||
      ack.sequence > realtime::kMaxPageInteger) {
    return common::fail(kTextEventsRejected);
  }
  return {};
}

}  // namespace client::text_events
