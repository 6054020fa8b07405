// A voice session's wire format: client events byte for byte, server-frame checks, the
// answer-audio state and the speech turns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/voice_events/client_events.h"
#include "api/voice_events/response_audio_state.h"
#include "api/voice_events/server_frames.h"
#include "api/voice_events/speech_turn_state.h"
#include "api/voice_events/voice_events_codes.h"
#include "common/base64.h"
#include "common/json_reader.h"
#include "common/uuid.h"

namespace {

using namespace client::voice_events;
using std::chrono::seconds;

// A lower-case, hyphenated UUID, the form the audio-chunk checks below require of session_id.
constexpr const char* kSession = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// A parse failure is recorded but still yields a default JsonValue, so the case loop goes on to
// its own expectation.
common::JsonValue parse(std::string_view text) {
  auto value = common::parse_json(text, common::JsonMode::service_answer);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : common::JsonValue();
}

// ordered_json keeps members in insertion order, so the dumped text has the keys exactly as the
// test built them.
common::JsonValue parse_built(const nlohmann::ordered_json& frame) {
  return parse(frame.dump());
}

// Returns the empty string when writing fails, after recording the failure.
std::string written(const ClientEvent& event) {
  auto text = write_client_event(event);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// ---- client events ----

TEST(ClientEvents, TurnAckAndMicEventsAreWrittenCompactWithSortedKeys) {
  // Keys come out sorted at every level. Non-ASCII text is written as raw UTF-8, and only the
  // quotes are escaped. The event id is the item id with the prefix "item-".
  EXPECT_EQ(written(text_item_event("T", "你好 \"x\"")),
            R"({"event_id":"item-T","item":{"content":[{"text":"你好 \"x\"","type":"input_text"}],)"
            R"("id":"T","role":"user","type":"message"},"type":"conversation.item.create"})");
  EXPECT_EQ(written(response_create_event("T")),
            R"({"event_id":"response-T","type":"response.create"})");
  EXPECT_EQ(written(audio_accepted_event("D")),
            R"({"delivery_id":"D","type":"vq.direct.audio.accepted"})");
  // sample_offset 16800 is sequence 7 times 2400, though the writer is only checked to copy it
  // through.
  EXPECT_EQ(written(mic_frame_event(kSession, 7, 16800, "AAAA")),
            std::string(R"({"pcm16_base64":"AAAA","sample_offset":16800,"schema_version":1,)") +
                R"("sequence":7,"session_id":")" + kSession + R"(","type":"vq.direct.mic"})");
  // Unsigned 64-bit numbers travel whole.
  EXPECT_EQ(written(mic_frame_event("s", std::numeric_limits<std::uint64_t>::max(), 0, "")),
            R"({"pcm16_base64":"","sample_offset":0,"schema_version":1,)"
            R"("sequence":18446744073709551615,"session_id":"s","type":"vq.direct.mic"})");
}

// Each builder makes a new id on each call: a fixed prefix followed by a canonical version-4 UUID.
// The rest of the event is compared against a golden string with the id replaced by ID.
TEST(ClientEvents, RandomIdEventsCarryAFreshVersion4Uuid) {
  struct Case {
    std::function<common::Expected<ClientEvent>()> build;
    std::string prefix;
    std::string golden;  // with the id written as ID
  };
  const std::vector<Case> cases{
      {keepalive_event, "keepalive-",
       R"({"event_id":"ID","session":{"type":"realtime"},"type":"session.update"})"},
      {cancel_event, "cancel-", R"({"event_id":"ID","type":"response.cancel"})"},
      {mic_commit_event, "mic-commit-", R"({"event_id":"ID","type":"input_audio_buffer.commit"})"},
      {mute_commit_event, "mute-", R"({"event_id":"ID","type":"input_audio_mute.commit"})"},
      {unmute_commit_event, "unmute-", R"({"event_id":"ID","type":"input_audio_unmute.commit"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto first = c.build();
    auto second = c.build();
    ASSERT_TRUE(first && second);
    const std::string id = (*first)["event_id"];
    ASSERT_TRUE(id.starts_with(c.prefix));
    EXPECT_TRUE(common::is_canonical_uuid_v4(id.substr(c.prefix.size()))) << id;
    EXPECT_NE(id, (*second)["event_id"].get<std::string>());
    std::string text = written(*first);
    // Replaces the first place the id appears, which is the event_id value.
    text.replace(text.find(id), id.size(), "ID");
    EXPECT_EQ(text, c.golden);
  }
}

TEST(ClientEvents, TextThatIsNotUtf8CannotBeSent) {
  // The byte 0xff cannot begin a UTF-8 sequence, so writing fails with rejected instead of sending
  // bad text.
  EXPECT_EQ(write_client_event(text_item_event("T", "\xff")).error(), kVoiceEventsRejected);
}

// ---- server frames ----

nlohmann::ordered_json audio_chunk() {
  // The baseline holds the ten members an audio chunk must have. Each case below adds one member,
  // drops one or changes one.
  return {{"type", "vq.direct.audio"},
          {"schema_version", 1},
          {"session_id", kSession},
          {"response_id", "resp_1"},
          {"item_id", "item_1"},
          {"chunk_index", 0},
          {"chunk_count", 1},
          {"sample_offset", 0},
          {"pcm16_base64", "AAAA"},
          {"delivery_id", "delivery-0b7e1f52-3c4d-4e5f-9a6b-7c8d9e0f1a2b"}};
}

TEST(ServerFrames, AudioChunkRules) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> change;
    bool passes;
  };
  // The limits these cases pin down: chunk_index below chunk_count, and count from 1 to 32.
  // sample_offset is at most 21600000 and must be an integer. response_id and item_id are 1 to 128
  // bytes. pcm16_base64 is canonical standard base64 whose decoded length is even. delivery_id is
  // "delivery-" plus a lower-case UUID of any version.
  const std::vector<Case> cases{
      {"as built", [](auto&) {}, true},
      {"eleventh member", [](auto& f) { f["extra"] = 0; }, false},
      {"ninth member missing", [](auto& f) { f.erase("item_id"); }, false},
      {"schema_version 2", [](auto& f) { f["schema_version"] = 2; }, false},
      {"schema_version 1.0", [](auto& f) { f["schema_version"] = 1.0; }, false},
      {"index equal to count",
       [](auto& f) {
         // Index 3 with count 3 fails, while index 31 with count 32 passes: the index must stay
         // below the count.
         f["chunk_index"] = 3;
         f["chunk_count"] = 3;
       },
       false},
      {"index below count",
       [](auto& f) {
         f["chunk_index"] = 31;
         f["chunk_count"] = 32;
       },
       true},
      {"count 0", [](auto& f) { f["chunk_count"] = 0; }, false},
      {"count 33", [](auto& f) { f["chunk_count"] = 33; }, false},
      {"offset 21600000", [](auto& f) { f["sample_offset"] = 21600000; }, true},
      {"offset 21600001", [](auto& f) { f["sample_offset"] = 21600001; }, false},
      {"offset as text", [](auto& f) { f["sample_offset"] = "0"; }, false},
      {"negative index", [](auto& f) { f["chunk_index"] = -1; }, false},
      {"upper-case session_id",
       [](auto& f) { f["session_id"] = "6F1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f"; }, false},
      {"session_id without hyphens",
       [](auto& f) { f["session_id"] = "6f1c2d3e4a5b4c6d8e7f0a1b2c3d4e5f"; }, false},
      {"empty response_id", [](auto& f) { f["response_id"] = ""; }, false},
      {"response_id of 128 bytes", [](auto& f) { f["response_id"] = std::string(128, 'r'); }, true},
      {"item_id of 129 bytes", [](auto& f) { f["item_id"] = std::string(129, 'i'); }, false},
      {"\"-\" in pcm16_base64", [](auto& f) { f["pcm16_base64"] = "AA-A"; }, false},
      {"49152 characters", [](auto& f) { f["pcm16_base64"] = std::string(49152, 'A'); }, true},
      {"49156 characters", [](auto& f) { f["pcm16_base64"] = std::string(49156, 'A'); }, false},
      {"AAA= (2 bytes)", [](auto& f) { f["pcm16_base64"] = "AAA="; }, true},
      {"AA== (1 byte)", [](auto& f) { f["pcm16_base64"] = "AA=="; }, false},
      {"AAAA (3 bytes)", [](auto& f) { f["pcm16_base64"] = "AAAA"; }, false},
      {"AAAAAAAA (6 bytes)", [](auto& f) { f["pcm16_base64"] = "AAAAAAAA"; }, true},
      {"three \"=\"", [](auto& f) { f["pcm16_base64"] = "AAAAA==="; }, false},
      {"\"=\" inside", [](auto& f) { f["pcm16_base64"] = "AA=AAAAA"; }, false},
      {"length not a multiple of 4", [](auto& f) { f["pcm16_base64"] = "AAAAAA"; }, false},
      {"delivery id of version 0",
       [](auto& f) { f["delivery_id"] = "delivery-00000000-0000-0000-0000-000000000000"; }, true},
      {"delivery id without prefix",
       [](auto& f) { f["delivery_id"] = "0b7e1f52-3c4d-4e5f-9a6b-7c8d9e0f1a2b"; }, false},
      {"delivery id upper case",
       [](auto& f) { f["delivery_id"] = "delivery-0B7E1F52-3C4D-4E5F-9A6B-7C8D9E0F1A2B"; }, false},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json frame = audio_chunk();
    // The baseline "AAAA" decodes to 3 bytes, which is odd, so every case starts from "AAA=",
    // which decodes to 2 bytes, one 16-bit sample.
    frame["pcm16_base64"] = "AAA=";
    c.change(frame);
    const std::string text = frame.dump();
    // The check receives the raw text size along with the parsed value, so length limits apply to
    // the text as received.
    auto checked = check_server_frame(parse(text), text.size());
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), kVoiceEventsInvalidFrame) << c.name;
    }
  }
}

TEST(ServerFrames, EveryFrameNeedsALengthAndAType) {
  const std::string ok = R"({"type":"response.created","anything":[1.5]})";
  auto checked = check_server_frame(parse(ok), ok.size());
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->find("anything")->as_array()->size(), 1u);  // handed back unchanged

  // Text sizes from 1 to 65536 pass; 0 and 65537 fail.
  EXPECT_FALSE(check_server_frame(parse(ok), 0));
  EXPECT_TRUE(check_server_frame(parse(ok), 65536));
  EXPECT_FALSE(check_server_frame(parse(ok), 65537));
  for (const char* text :
       {R"([{"type":"x"}])", R"({"type":""})", R"({"type":1})", R"({})", "\"x\""}) {
    // An array, an empty type, a numeric type, an object without a type and a bare string are all
    // invalid_frame.
    EXPECT_EQ(check_server_frame(parse(text), 10).error(), kVoiceEventsInvalidFrame) << text;
  }
  // A repeated key keeps its last value, as the page reads it.
  const std::string repeated = R"({"type":"x","type":"vq.direct.audio"})";
  // Parsing keeps the second "type", so the frame is read as an audio chunk with none of its
  // members and fails.
  EXPECT_FALSE(check_server_frame(parse(repeated), repeated.size()));
}

// A match needs a string error.event_id equal to the given id. The frame's own type is not
// checked, and a top-level event_id is not looked at.
TEST(ServerFrames, ErrorFrameMatchesOnlyItsEventId) {
  const common::JsonValue frame =
      parse(R"({"type":"error","error":{"event_id":"mute-1","code":"x"}})");
  EXPECT_TRUE(error_frame_matches_event("mute-1", frame));
  EXPECT_FALSE(error_frame_matches_event("mute-2", frame));
  EXPECT_FALSE(error_frame_matches_event(std::nullopt, frame));
  EXPECT_TRUE(
      error_frame_matches_event("e", parse(R"({"type":"other","error":{"event_id":"e"}})")));
  EXPECT_FALSE(error_frame_matches_event("1", parse(R"({"type":"error","error":{"event_id":1}})")));
  EXPECT_FALSE(error_frame_matches_event("e", parse(R"({"type":"error","event_id":"e"})")));
}

// A receipt matches only with exactly five members. schema_version must be the integer 1, the type
// must be vq.direct.mic.accepted, and the session must match. sample_offset must be the integer
// sequence times 2400 (3 gives 7200).
TEST(ServerFrames, MicReceiptMatcher) {
  struct Case {
    const char* name;
    std::string text;
    bool matches;
  };
  const std::string session = kSession;
  auto receipt = [&](const std::string& schema, const std::string& offset,
                     const std::string& extra = "") {
    return R"({"type":"vq.direct.mic.accepted","schema_version":)" + schema + R"(,"session_id":")" +
           session + R"(","sequence":3,"sample_offset":)" + offset + extra + "}";
  };
  const std::vector<Case> cases{
      {"the receipt of frame 3", receipt("1", "7200"), true},
      {"a sixth member", receipt("1", "7200", R"(,"note":null)"), false},
      {"schema_version 2", receipt("2", "7200"), false},
      {"schema_version 1.0", receipt("1.0", "7200"), false},
      {"offset one off", receipt("1", "7201"), false},
      {"offset 7200.0", receipt("1", "7200.0"), false},
      {"another sequence",
       R"({"type":"vq.direct.mic.accepted","schema_version":1,"session_id":")" + session +
           R"(","sequence":4,"sample_offset":9600})",
       false},
      {"another session",
       R"({"type":"vq.direct.mic.accepted","schema_version":1,"session_id":"s","sequence":3,)"
       R"("sample_offset":7200})",
       false},
      {"another type",
       R"({"type":"vq.direct.mic","schema_version":1,"session_id":")" + session +
           R"(","sequence":3,"sample_offset":7200})",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_mic_receipt_for(parse(c.text), session, 3), c.matches) << c.name;
  }
  // A sequence whose offset does not fit 64 bits is no receipt, not a wrapped one.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2400 + 1;
  // The offset is computed in uint64 arithmetic, so it wraps to (huge * 2400) mod 2^64. That is
  // exactly the value a wrapping matcher would accept.
  const std::string wrapped =
      R"({"type":"vq.direct.mic.accepted","schema_version":1,"session_id":")" + session +
      R"(","sequence":)" + std::to_string(huge) + R"(,"sample_offset":)" +
      std::to_string(huge * 2400) + "}";
  EXPECT_FALSE(is_mic_receipt_for(parse(wrapped), session, huge));
}

// ---- the answer-audio state ----

common::JsonValue created(const std::string& id) {
  return parse_built(
      nlohmann::ordered_json{{"type", "response.created"}, {"response", {{"id", id}}}});
}

common::JsonValue done(const std::string& id, const std::string& status) {
  return parse_built(nlohmann::ordered_json{{"type", "response.done"},
                                            {"response", {{"id", id}, {"status", status}}}});
}

// A chunk of `bytes` bytes of PCM, each the value `fill`.
common::JsonValue chunk(std::uint64_t index, std::uint64_t count, std::uint64_t offset,
                        std::size_t bytes, std::uint8_t fill = 0,
                        const std::string& response = "r1") {
  // PCM bytes are base64-encoded here, so the tests can check the decoded bytes appended to s.pcm.
  nlohmann::ordered_json frame = audio_chunk();
  frame["response_id"] = response;
  frame["chunk_index"] = index;
  frame["chunk_count"] = count;
  frame["sample_offset"] = offset;
  frame["pcm16_base64"] = common::base64_encode(std::vector<std::uint8_t>(bytes, fill));
  return parse_built(frame);
}

// Offsets count 16-bit samples. Trace: 4 bytes at offset 0 make the next offset 2, 2 bytes at 2
// make it 3, and 2 bytes at 3 make it 4. The group of count 2 closes after index 1, and the next
// group starts at index 0 with its own count.
TEST(ResponseAudio, ChunksOfAResponseAppendInOrderAcrossGroups) {
  ResponseAudioState s;
  handle_voice_response_frame(s, created("r1"));
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.active_response_id, "r1");
  EXPECT_FALSE(s.failed);
  handle_voice_response_frame(s, chunk(0, 2, 0, 4, 1));
  EXPECT_EQ(s.group_chunk_count, 2u);
  EXPECT_EQ(s.next_chunk_index, 1u);
  handle_voice_response_frame(s, chunk(1, 2, 2, 2, 2));
  EXPECT_EQ(s.next_chunk_index, 0u);  // the group closed
  EXPECT_EQ(s.group_chunk_count, 0u);
  handle_voice_response_frame(s, chunk(0, 1, 3, 2, 3));  // a new group may have another count
  EXPECT_EQ(s.pcm, (std::vector<std::uint8_t>{1, 1, 1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(s.next_sample_offset, 4u);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.generation, 1u);

  handle_voice_response_frame(s, done("r1", "completed"));
  EXPECT_TRUE(s.completed);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.pcm.size(), 8u);
  // Nothing may follow a completed response.
  handle_voice_response_frame(s, chunk(0, 1, 4, 2));
  EXPECT_TRUE(s.failed);
  EXPECT_TRUE(s.pcm.empty());
  EXPECT_EQ(s.generation, 2u);
}

// Four bytes at offset 0 make 2 the expected offset, so a chunk at 3 fails. Failing clears pcm and
// the device lease and bumps the generation. Chunks of the failed response are then ignored
// without another bump, until a new response.created clears failed and bumps it to 3.
TEST(ResponseAudio, ASkippedOffsetFailsTheResponseUntilTheNextOne) {
  ResponseAudioState s;
  handle_voice_response_frame(s, created("r1"));
  handle_voice_response_frame(s, chunk(0, 4, 0, 4));
  // Any lease value will do; the test only checks that a failure clears it.
  s.device_lease = common::Uuid{};
  handle_voice_response_frame(s, chunk(1, 4, 3, 4));  // 2 expected
  EXPECT_TRUE(s.failed);
  EXPECT_TRUE(s.pcm.empty());
  EXPECT_FALSE(s.device_lease.has_value());
  EXPECT_EQ(s.generation, 2u);
  // Later chunks of it are ignored, even one that would have fitted.
  handle_voice_response_frame(s, chunk(1, 4, 2, 4));
  handle_voice_response_frame(s, chunk(0, 1, 0, 4));
  EXPECT_TRUE(s.pcm.empty());
  EXPECT_EQ(s.generation, 2u);

  handle_voice_response_frame(s, created("r1"));
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.generation, 3u);
  handle_voice_response_frame(s, chunk(0, 1, 0, 4));
  EXPECT_EQ(s.pcm.size(), 4u);
}

// 36864 + 36864 + 22272 bytes reach the 96000-byte limit exactly. The offsets are 0, 18432 and
// 36864 samples. The next chunk at 48000 samples would push past 96000 bytes and fails the
// response.
TEST(ResponseAudio, AResponseHoldsAtMost96000Bytes) {
  ResponseAudioState s;
  handle_voice_response_frame(s, created("r1"));
  handle_voice_response_frame(s, chunk(0, 3, 0, 36864));
  handle_voice_response_frame(s, chunk(1, 3, 18432, 36864));
  handle_voice_response_frame(s, chunk(2, 3, 36864, 22272));
  EXPECT_EQ(s.pcm.size(), 96000u);
  EXPECT_FALSE(s.failed);
  handle_voice_response_frame(s, chunk(0, 1, 48000, 2));
  EXPECT_TRUE(s.failed);
  EXPECT_TRUE(s.pcm.empty());
}

TEST(ResponseAudio, ChunksOutOfLineFailTheResponse) {
  struct Case {
    const char* name;
    common::JsonValue second;
  };
  std::vector<Case> cases;
  cases.push_back({"another response", chunk(1, 2, 1, 2, 0, "r2")});
  cases.push_back({"index skipped", chunk(0, 2, 1, 2)});
  cases.push_back({"count changed within the group", chunk(1, 3, 1, 2)});
  // Index, count and offset all fit the group here, so only the non-canonical padding makes this
  // chunk fail.
  cases.push_back({"non-canonical padding", [] {
                     nlohmann::ordered_json f = audio_chunk();
                     f["response_id"] = "r1";
                     f["chunk_index"] = 1;
                     f["chunk_count"] = 2;
                     f["sample_offset"] = 1;
                     f["pcm16_base64"] = "AAB=";
                     return parse_built(f);
                   }()});
  for (Case& c : cases) {
    ResponseAudioState s;
    handle_voice_response_frame(s, created("r1"));
    // After this chunk the response expects index 1 of 2 at offset 1. Each second chunk breaks
    // exactly one of these or the padding.
    handle_voice_response_frame(s, chunk(0, 2, 0, 2));
    handle_voice_response_frame(s, c.second);
    EXPECT_TRUE(s.failed) << c.name;
    EXPECT_TRUE(s.pcm.empty()) << c.name;
  }
}

// response.done completes the response only with status "completed" and no group open. Mid-group,
// or with any other status, it fails the response. A done for another id changes nothing.
TEST(ResponseAudio, DoneCompletesOnlyBetweenGroups) {
  {
    ResponseAudioState s;
    handle_voice_response_frame(s, created("r1"));
    handle_voice_response_frame(s, chunk(0, 4, 0, 2));
    handle_voice_response_frame(s, chunk(1, 4, 1, 2));
    ASSERT_EQ(s.next_chunk_index, 2u);
    handle_voice_response_frame(s, done("r1", "completed"));
    EXPECT_TRUE(s.failed);
    EXPECT_FALSE(s.completed);
  }
  {
    ResponseAudioState s;
    handle_voice_response_frame(s, created("r1"));
    handle_voice_response_frame(s, chunk(0, 1, 0, 2));
    handle_voice_response_frame(s, done("r1", "cancelled"));
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(s.generation, 2u);
  }
  {
    // Another response's end is not this one's.
    ResponseAudioState s;
    handle_voice_response_frame(s, created("r1"));
    handle_voice_response_frame(s, done("r0", "cancelled"));
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(s.generation, 1u);
  }
}

// response.created for r2 resets the whole playback state of r1, including device offset and
// lease. A later chunk still naming r1 then fails r2.
TEST(ResponseAudio, ASecondResponseDiscardsTheFirst) {
  ResponseAudioState s;
  handle_voice_response_frame(s, created("r1"));
  handle_voice_response_frame(s, chunk(0, 3, 0, 6));
  s.device_offset = 4;
  s.device_lease = common::Uuid{};
  handle_voice_response_frame(s, created("r2"));
  EXPECT_EQ(s.active_response_id, "r2");
  EXPECT_TRUE(s.pcm.empty());
  EXPECT_EQ(s.device_offset, 0u);
  EXPECT_FALSE(s.device_lease.has_value());
  EXPECT_EQ(s.next_sample_offset, 0u);
  EXPECT_EQ(s.next_chunk_index, 0u);
  EXPECT_EQ(s.group_chunk_count, 0u);
  EXPECT_EQ(s.generation, 2u);
  handle_voice_response_frame(s, chunk(1, 3, 3, 6));  // the first response's next chunk
  EXPECT_TRUE(s.failed);
}

// A response without an id, with an empty id or with a numeric id starts failed with no active id.
// A done without an id counts as its end; since status "x" is not "completed", that end fails it
// again. A 129-byte id also fails.
TEST(ResponseAudio, AResponseWithoutAUsableIdStartsFailed) {
  for (const char* text :
       {R"({"type":"response.created"})", R"({"type":"response.created","response":{"id":""}})",
        R"({"type":"response.created","response":{"id":7}})"}) {
    ResponseAudioState s;
    handle_voice_response_frame(s, parse(text));
    EXPECT_TRUE(s.failed) << text;
    EXPECT_FALSE(s.active_response_id.has_value()) << text;
    // Its end is matched by having no id either.
    s.failed = false;
    handle_voice_response_frame(s, parse(R"({"type":"response.done","response":{"status":"x"}})"));
    EXPECT_TRUE(s.failed) << text;
  }
  ResponseAudioState s;
  handle_voice_response_frame(s, created(std::string(129, 'r')));
  EXPECT_TRUE(s.failed);
}

// The generation stops at the uint64 maximum. Reaching it fails the response, because further
// responses could no longer be told apart.
TEST(ResponseAudio, GenerationSaturates) {
  ResponseAudioState s;
  s.generation = std::numeric_limits<std::uint64_t>::max() - 1;
  handle_voice_response_frame(s, created("r1"));
  EXPECT_EQ(s.generation, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(s.failed);  // a generation that can no longer tell responses apart
  handle_voice_response_frame(s, created("r2"));
  EXPECT_EQ(s.generation, std::numeric_limits<std::uint64_t>::max());
}

// ---- speech turns ----

const kit::SteadyClock::time_point t0{};

// Reads a speech step as its error text, "nothing" when no event is built, or the built event's
// type.
std::string type_of(const SpeechStep& step) {
  if (!step) {
    return std::string(step.error().text());
  }
  return *step ? (**step)["type"].get<std::string>() : "nothing";
}

common::JsonValue speech(const std::string& type, const std::string& item) {
  return parse_built(nlohmann::ordered_json{{"type", type}, {"item_id", item}});
}

// The first mute is built once; a second call builds nothing until the input is unmuted.
SpeechTurnState muted_session() {
  SpeechTurnState s = speech_turn_state_for(std::string(kExplicitCommitModel));
  EXPECT_EQ(type_of(build_mute_commit(s)), "input_audio_mute.commit");
  EXPECT_EQ(type_of(build_mute_commit(s)), "nothing");  // once until unmuted
  return s;
}

// Without the explicit-commit model, or with no model at all, no step ever builds an event or
// fails, not even a tick 600 s later.
TEST(SpeechTurns, OnlyTheExplicitCommitModelBuildsAnything) {
  for (std::optional<std::string> model :
       {std::optional<std::string>("other"), std::optional<std::string>()}) {
    SpeechTurnState s = speech_turn_state_for(model);
    EXPECT_FALSE(s.needs_commits);
    EXPECT_EQ(type_of(build_mute_commit(s)), "nothing");
    EXPECT_EQ(type_of(note_input_active(s, t0)), "nothing");
    EXPECT_EQ(type_of(build_mic_commit(s, t0)), "nothing");
    EXPECT_EQ(type_of(begin_text_item(s, "x", t0)), "nothing");
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(600))), "nothing");
    EXPECT_EQ(type_of(apply_speech_frame(s, speech("input_audio_buffer.committed", "i"))),
              "nothing");
  }
}

// The first input unmutes, and later input builds nothing. A commit at 2 s sets a 15 s deadline,
// so 17 s. The committed frame for the spoken item ends the turn with a mute and clears the item
// and the deadline.
TEST(SpeechTurns, ClientCommitThenTheServiceFramesEndTheTurnWithAMute) {
  SpeechTurnState s = muted_session();
  EXPECT_EQ(type_of(note_input_active(s, t0)), "input_audio_unmute.commit");
  EXPECT_EQ(type_of(note_input_active(s, t0 + seconds(1))), "nothing");
  EXPECT_EQ(type_of(build_mic_commit(s, t0 + seconds(2))), "input_audio_buffer.commit");
  EXPECT_EQ(s.commit_deadline, t0 + seconds(17));
  EXPECT_EQ(type_of(apply_speech_frame(s, speech("input_audio_buffer.speech_started", "i1"))),
            "nothing");
  EXPECT_EQ(type_of(apply_speech_frame(s, speech("input_audio_buffer.speech_stopped", "i1"))),
            "nothing");
  EXPECT_EQ(type_of(apply_speech_frame(s, speech("input_audio_buffer.committed", "i1"))),
            "input_audio_mute.commit");
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.speech_item.has_value());
  EXPECT_FALSE(s.commit_deadline.has_value());
  EXPECT_TRUE(s.muted);
}

// If the service commits before the client does, the client's commit ends the turn with a mute at
// once. No commit event is sent.
TEST(SpeechTurns, ServiceCommitFirstThenTheClientsCommitMutesAtOnce) {
  SpeechTurnState s = muted_session();
  EXPECT_EQ(type_of(note_input_active(s, t0)), "input_audio_unmute.commit");
  for (const char* type : {"input_audio_buffer.speech_started", "input_audio_buffer.speech_stopped",
                           "input_audio_buffer.committed"}) {
    EXPECT_EQ(type_of(apply_speech_frame(s, speech(type, "i1"))), "nothing") << type;
  }
  EXPECT_EQ(type_of(build_mic_commit(s, t0)), "input_audio_mute.commit");
  EXPECT_FALSE(s.active);
  // No turn is active now: a second commit is out of turn.
  EXPECT_EQ(type_of(build_mic_commit(s, t0)), "voice_events_rejected");
}

// speech_stopped with no speech_started is accepted after the client's commit and adopts its item
// id, i9.
TEST(SpeechTurns, SpeechStoppedMayNameTheItemAfterTheClientsCommit) {
  SpeechTurnState s = muted_session();
  (void)note_input_active(s, t0);
  EXPECT_EQ(type_of(build_mic_commit(s, t0)), "input_audio_buffer.commit");
  EXPECT_EQ(type_of(apply_speech_frame(s, speech("input_audio_buffer.speech_stopped", "i9"))),
            "nothing");
  EXPECT_EQ(s.speech_item, "i9");
  EXPECT_EQ(type_of(apply_speech_frame(s, speech("input_audio_buffer.committed", "i9"))),
            "input_audio_mute.commit");
}

// Each script ends on a frame that breaks the started, stopped, committed order or names the wrong
// or an empty item, and that frame yields invalid_frame.
TEST(SpeechTurns, FramesOutOfOrderAreInvalid) {
  using Script = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<const char*, Script>> cases{
      {"stopped twice",
       {{"input_audio_buffer.speech_started", "i1"},
        {"input_audio_buffer.speech_stopped", "i1"},
        {"input_audio_buffer.speech_stopped", "i1"}}},
      {"committed before stopped",
       {{"input_audio_buffer.speech_started", "i1"}, {"input_audio_buffer.committed", "i1"}}},
      {"stopped with no item and no commit", {{"input_audio_buffer.speech_stopped", "i1"}}},
      {"stopped for another item",
       {{"input_audio_buffer.speech_started", "i1"}, {"input_audio_buffer.speech_stopped", "i2"}}},
      {"a second start before the first is committed",
       {{"input_audio_buffer.speech_started", "i1"}, {"input_audio_buffer.speech_started", "i2"}}},
      {"start with an empty item", {{"input_audio_buffer.speech_started", ""}}},
  };
  for (const auto& [name, script] : cases) {
    SpeechTurnState s = muted_session();
    (void)note_input_active(s, t0);
    std::string last;
    for (const auto& [type, item] : script) {
      last = type_of(apply_speech_frame(s, speech(type, item)));
    }
    EXPECT_EQ(last, "voice_events_invalid_frame") << name;
  }
  // Without an active turn the spoken-item frames are not followed at all.
  SpeechTurnState idle = muted_session();
  // With no active turn the frame is ignored instead of being refused.
  EXPECT_EQ(type_of(apply_speech_frame(idle, speech("input_audio_buffer.speech_stopped", "i1"))),
            "nothing");
}

// The item id is a fixed function of the turn's UUID, with prefix "vqin_"; a string that is not a
// UUID gives no id. A typed item unmutes the input, waits up to 120 s for its committed frame, and
// only one may be pending at a time.
TEST(SpeechTurns, TypedItemWaitsForItsCommittedFrame) {
  const std::string turn = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(text_item_id(turn), "vqin_AAAAAAAAQACAAAAAAAAAAA");
  EXPECT_EQ(text_item_id("ffffffff-ffff-4fff-bfff-fffffffffffe"), "vqin_________T_-__________g");
  EXPECT_FALSE(text_item_id("not-a-uuid").has_value());

  SpeechTurnState s = muted_session();
  EXPECT_EQ(type_of(begin_text_item(s, turn, t0)), "input_audio_unmute.commit");
  ASSERT_TRUE(s.pending_text_item.has_value());
  EXPECT_EQ(s.pending_text_item->item_id, "vqin_AAAAAAAAQACAAAAAAAAAAA");
  EXPECT_EQ(s.pending_text_item->deadline, t0 + seconds(120));
  EXPECT_EQ(type_of(begin_text_item(s, turn, t0)), "voice_events_rejected");  // one at a time

  // Other items' commits and extra keys are refused; the four known keys pass.
  SpeechTurnState other = s;
  // A committed frame for another item is refused while a typed item is pending.
  EXPECT_EQ(type_of(apply_speech_frame(other, speech("input_audio_buffer.committed", "vqin_x"))),
            "voice_events_invalid_frame");
  SpeechTurnState extra = s;
  EXPECT_EQ(
      type_of(apply_speech_frame(extra, parse(R"({"type":"input_audio_buffer.committed","item_id":)"
                                              R"("vqin_AAAAAAAAQACAAAAAAAAAAA","extra":1})"))),
      "voice_events_invalid_frame");
  // type, item_id, event_id and previous_item_id are accepted, even with a null previous_item_id.
  // The matching commit mutes the input and clears the pending item.
  EXPECT_EQ(
      type_of(apply_speech_frame(
          s, parse(R"({"type":"input_audio_buffer.committed","item_id":)"
                   R"("vqin_AAAAAAAAQACAAAAAAAAAAA","event_id":"e","previous_item_id":null})"))),
      "input_audio_mute.commit");
  EXPECT_FALSE(s.pending_text_item.has_value());
}

// A typed item is refused while the input is unmuted (a fresh state is not muted), while a turn is
// active, or when the turn id is not a UUID.
TEST(SpeechTurns, TypedItemRefusedWhileInputIsOpenOrTurnIsActive) {
  const std::string turn = "00000000-0000-4000-8000-000000000000";
  SpeechTurnState unmuted = speech_turn_state_for(std::string(kExplicitCommitModel));
  EXPECT_EQ(type_of(begin_text_item(unmuted, turn, t0)), "voice_events_rejected");
  SpeechTurnState active = muted_session();
  active.active = true;
  EXPECT_EQ(type_of(begin_text_item(active, turn, t0)), "voice_events_rejected");
  SpeechTurnState bad_id = muted_session();
  EXPECT_EQ(type_of(begin_text_item(bad_id, "turn", t0)), "voice_events_rejected");
}

// The deadlines: a client commit expires 15 s after it was sent, and a spoken turn 20 s after its
// last input (input at 5 s times out at 25 s). A typed item expires after 120 s. Idle open input
// is muted once its last input is 20 s old, and only once. held_muted stops the turn's idle
// timeout and the idle mute, but a commit sent at 60 s still expires at 75 s.
TEST(SpeechTurns, TickRules) {
  {
    // The client's commit unanswered for 15 s.
    SpeechTurnState s = muted_session();
    (void)note_input_active(s, t0);
    (void)build_mic_commit(s, t0);
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(15) - std::chrono::milliseconds(1))), "nothing");
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(15))), "voice_events_timeout");
  }
  {
    // A spoken turn 20 s without input.
    SpeechTurnState s = muted_session();
    (void)note_input_active(s, t0);
    (void)note_input_active(s, t0 + seconds(5));
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(24))), "nothing");
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(25))), "voice_events_timeout");
  }
  {
    // A typed item unanswered for 120 s.
    SpeechTurnState s = muted_session();
    (void)begin_text_item(s, "00000000-0000-4000-8000-000000000000", t0);
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(119))), "nothing");
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(120))), "voice_events_timeout");
  }
  {
    // Idle and open: muted once the last input is 20 s old.
    SpeechTurnState s = muted_session();
    (void)note_input_active(s, t0);
    s.active = false;
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(19))), "nothing");
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(20))), "input_audio_mute.commit");
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(40))), "nothing");
  }
  {
    // Idle with no input yet, e.g. a session whose initial mute could not be built.
    SpeechTurnState s = speech_turn_state_for(std::string(kExplicitCommitModel));
    EXPECT_EQ(type_of(speech_tick(s, t0)), "input_audio_mute.commit");
  }
  {
    // A mute the page holds waits out everything but an overdue commit.
    SpeechTurnState s = muted_session();
    (void)note_input_active(s, t0);
    s.held_muted = true;
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(60))), "nothing");
    (void)build_mic_commit(s, t0 + seconds(60));
    EXPECT_EQ(type_of(speech_tick(s, t0 + seconds(75))), "voice_events_timeout");
  }
}

}  // namespace
