// Fuzz target for a text stream connection's frame decoder: the input's lines are the text
// messages of one connection, each taken the way the stream task takes it (read as the page
// reads JSON, checked by itself, then against the connection so far) until one is refused, which
// ends the stream. Accepted frames must keep what the stream's cursor and the page rely on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/text_events/text_stream_cursor.h"
#include "api/text_events/text_stream_frame.h"
#include "api/voice_events/realtime_ids.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "fuzz_check.h"

namespace {

using namespace client::text_events;

// The wall clock stands still, so that a seed's expiry means the same on every run.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

const TextEventsBinding& binding() {
  static const TextEventsBinding b = [] {
    TextEventsBinding made;
    made.meeting_id = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
    made.meeting_number = "123456789012";
    made.agent_user_id = "agent_0123456789abcdef0123456789abcdef";
    made.agent_runtime_id = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
    made.turn_id = "3c4d5e6f-7a8b-4c9d-a0e1-2f3a4b5c6d7e";
    made.speaker_user_id = "usr_0123456789abcdef0123456789abcdef01234567";
    made.speaker_joined_at = 5;
    made.floor_revision = 7;
    return made;
  }();
  return b;
}

std::string_view type_name(TextFrameType type) {
  switch (type) {
    case TextFrameType::ready:
      return "meeting_text_stream_ready";
    case TextFrameType::delta:
      return "meeting_text_stream_delta";
    case TextFrameType::gap:
      return "meeting_text_stream_gap";
    case TextFrameType::ended:
      return "meeting_text_stream_ended";
  }
  return "";
}

// What read_text_stream_frame promises of a frame it accepts.
void check_frame(const TextStreamFrame& frame) {
  const common::JsonValue& v = frame.value;
  check(v.has_text("type", type_name(frame.type)));
  check(v.has_text("streamId", frame.stream_id));
  check(client::realtime::is_canonical_uuid_text(frame.stream_id));
  check(frame.sequence <= client::realtime::kMaxPageInteger);
  auto written = common::write_json(common::to_sorted_json(v));
  check(written.has_value() && written->size() <= 20000);
  switch (frame.type) {
    case TextFrameType::ready:
      check(frame.expires_at > kNowMs && frame.expires_at - kNowMs <= 60000);
      check(v.find("status") != nullptr);
      break;
    case TextFrameType::delta: {
      check(frame.sequence >= 1);
      check(client::realtime::is_canonical_uuid_text(frame.response_id));
      const common::JsonValue* delta = v.find("delta");
      check(delta != nullptr && delta->has_text("responseId", frame.response_id));
      const std::string* text = delta->find_string("delta");
      check(text != nullptr && !text->empty() && text->find('\0') == std::string::npos);
      break;
    }
    case TextFrameType::gap:
    case TextFrameType::ended:
      check(frame.expires_at == 0 && frame.response_id.empty());
      break;
  }
}

// The acknowledgement of an accepted delta reads back strictly as exactly its four members.
void check_ack(const TextStreamFrame& frame) {
  auto ack = text_stream_ack_frame(frame.stream_id, frame.sequence);
  check(ack.has_value());
  auto read = common::parse_json(*ack, common::JsonMode::strict);
  check(read.has_value());
  check(has_exact_keys(*read, {"schemaVersion", "sequence", "streamId", "type"}));
  check(is_schema_version_one(*read) && page_unsigned(*read, "sequence") == frame.sequence);
  check(read->has_text("streamId", frame.stream_id) &&
        read->has_text("type", "meeting_text_stream_ack"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const WallClock clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
  };
  const auto now_ms = now_unix_ms(clock);
  check(now_ms.has_value() && *now_ms == kNowMs);

  TextStreamCursor cursor;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    auto value = common::parse_json(line, common::JsonMode::service_answer);
    if (!value) {
      return 0;
    }
    auto frame = read_text_stream_frame(std::move(*value), binding(), *now_ms);
    if (!frame) {
      return 0;
    }
    check_frame(*frame);
    const TextStreamCursor before = cursor;
    if (!decode_text_stream_frame(cursor, *frame, clock)) {
      return 0;
    }
    // The cursor never moves back, follows one stream, and takes nothing after its end.
    check(!before.ended);
    check(cursor.stream_id == frame->stream_id);
    check(!before.stream_id || before.stream_id == cursor.stream_id);
    check(cursor.ended == (frame->type == TextFrameType::ended));
    check(cursor.status.has_value());
    if (before.stream_id) {
      check(cursor.sequence >= before.sequence);
      check(!before.response_id || before.response_id == cursor.response_id);
    }
    if (frame->type == TextFrameType::delta) {
      check(cursor.sequence == before.sequence + 1 && cursor.sequence == frame->sequence);
      check(cursor.response_id == frame->response_id);
      check_ack(*frame);
    }
    auto queued = common::write_json(common::to_ordered_json(frame->value));
    check(queued.has_value());
  }
  return 0;
}
