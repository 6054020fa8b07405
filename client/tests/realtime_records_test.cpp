// The realtime command records of the typed turn, the microphone frames and the acknowledgement:
// what their readers refuse and what their checks refuse, and the two code families.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/text_events/text_events_codes.h"
#include "api/text_events/text_records.h"
#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_records.h"

namespace {

using namespace client;

// A lower-case request id that every check accepts; kBadRequestIds holds variants of it that must
// be refused.
const std::string kId = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f";
// The turn id, also reused as the stream id of the acknowledgement cases.
const std::string kTurn = "9c1d2e3f-4a5b-1c6d-9e7f-0a1b2c3d4e5f";
// 6400 base64 characters decode to 4800 bytes, which is 2400 16-bit samples. This matches the step
// of 2400 in sampleOffset per sequence. Cases with 6399 and 6401 characters show that the length
// must be exact.
const std::string kPcm(6400, 'A');

// "reader: <refusal>" when the text does not parse (a repeated key, say) or the reader refuses
// it, else the check's answer: "valid" or its code.
template <class Reader, class Check>
std::string outcome(Reader read, Check check, const std::string& text) {
  // There are three stages: parse, read, then check. A parse failure is reported with the same
  // "reader:" prefix as a reader refusal, so the expected outcomes do not depend on which stage
  // caught the problem.
  auto value = common::parse_json(text);
  if (!value) {
    return "reader: " + std::string(common::json_refusal_name(value.error().reason));
  }
  auto record = read(*value);
  if (!record) {
    return "reader: " + std::string(common::json_refusal_name(record.error().reason));
  }
  auto valid = check(*record);
  // A passing check gives "valid", and a failing one gives its code's text, such as
  // "voice_events_rejected".
  return valid ? "valid" : std::string(valid.error().text());
}

struct Case {
  std::string what;
  std::string text;
  std::string outcome;
};

// EXPECT_EQ lets every case run after a failure, and each message names the case and its text.
template <class Reader, class Check>
void expect_cases(Reader read, Check check, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read, check, c.text), c.outcome) << c.what << ": " << c.text;
  }
}

// Nothing is escaped, so callers write JSON escapes such as \\n themselves.
std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// The request ids every record's check refuses, as the members that follow "requestId":.
const std::vector<std::pair<std::string, std::string>> kBadRequestIds = {
    {"upper case", quoted("3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F")},
    {"braces", quoted("{3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f}")},
    {"nil", quoted("00000000-0000-0000-0000-000000000000")},
    {"variant c", quoted("3f2b8c1e-9d4a-4f6b-ce2c-1a7d5b9c0e3f")},
};

// Every argument is a raw JSON fragment, not a value, so cases can put in numbers, null or
// out-of-range literals.
std::string text_turn(const std::string& text, const std::string& request_id = quoted(kId),
                      const std::string& epoch = "5", const std::string& schema = "1") {
  return R"({"schemaVersion":)" + schema + R"(,"requestId":)" + request_id + R"(,"authEpoch":)" +
         epoch + R"(,"turnId":")" + kTurn + R"(","text":)" + text + "}";
}

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// Only the first occurrence of kTurn is replaced. The record must contain it, or find returns npos
// and replace throws std::out_of_range.
std::string upper_case_turn_id(std::string record) {
  return record.replace(record.find(kTurn), kTurn.size(), "9C1D2E3F-4A5B-1C6D-9E7F-0A1B2C3D4E5F");
}

// 1024 four-byte characters (4096 bytes) pass, but 1025 ASCII characters fail. The 4097-byte case
// is also 1025 characters. Schema version 2 reaches the check, while 256 already fails in the
// reader, as does epoch 2^32. The array form gives the values in the key order of the object form.
TEST(TextTurnRecord, ReaderThenCheck) {
  const std::string rejected = "voice_events_rejected";
  std::vector<Case> cases = {
      {"valid", text_turn(quoted("hello")), "valid"},
      {"1024 four-byte characters", text_turn(quoted(repeat("\xF0\x9F\x98\x80", 1024))), "valid"},
      {"1024 ASCII characters", text_turn(quoted(std::string(1024, 'a'))), "valid"},
      {"1025 ASCII characters", text_turn(quoted(std::string(1025, 'a'))), rejected},
      {"4097 bytes", text_turn(quoted(repeat("\xF0\x9F\x98\x80", 1024) + "a")), rejected},
      {"empty", text_turn(quoted("")), rejected},
      {"spaces and line breaks", text_turn(quoted(" \\n \\r\\n\\t ")), rejected},
      {"U+3000 only", text_turn(quoted("\xE3\x80\x80\xE3\x80\x80")), rejected},
      {"an embedded U+0000", text_turn(quoted("a\\u0000b")), rejected},
      // The Unicode White_Space set: U+0085 is in it, U+FEFF is not.
      {"U+0085 alone", text_turn(quoted("\xC2\x85")), rejected},
      {"U+FEFF alone", text_turn(quoted("\xEF\xBB\xBF")), "valid"},
      {"turn id upper case", upper_case_turn_id(text_turn(quoted("hi"))), rejected},
      {"epoch 0 with every other field valid", text_turn(quoted("hi"), quoted(kId), "0"), rejected},
      {"schema version 2", text_turn(quoted("hi"), quoted(kId), "5", "2"), rejected},
      {"schema version 256", text_turn(quoted("hi"), quoted(kId), "5", "256"),
       "reader: out_of_range"},
      {"epoch 4294967296", text_turn(quoted("hi"), quoted(kId), "4294967296"),
       "reader: out_of_range"},
      {"text as a number", text_turn("7"), "reader: wrong_type"},
      {"text null", text_turn("null"), "reader: wrong_type"},
      {"no text",
       R"({"schemaVersion":1,"requestId":")" + kId + R"(","authEpoch":5,"turnId":")" + kTurn +
           R"("})",
       "reader: missing_key"},
      {"array form", R"([1,")" + kId + R"(",5,")" + kTurn + R"(","hi"])", "valid"},
  };
  // Each bad request id is tried in an otherwise valid text turn.
  for (const auto& [what, id] : kBadRequestIds) {
    cases.push_back({"request id " + what, text_turn(quoted("hi"), id), rejected});
  }
  expect_cases(voice_events::read_text_turn, voice_events::validate_text_turn, cases);
}

// The argument order puts sequence and offset first, since most cases vary only those.
std::string mic_frame(const std::string& sequence, const std::string& offset,
                      const std::string& pcm = quoted(kPcm), const std::string& schema = "1",
                      const std::string& request_id = quoted(kId), const std::string& epoch = "5") {
  return R"({"schemaVersion":)" + schema + R"(,"requestId":)" + request_id + R"(,"authEpoch":)" +
         epoch + R"(,"sequence":)" + sequence + R"(,"sampleOffset":)" + offset +
         R"(,"pcm16Base64":)" + pcm + "}";
}

// 64 characters times 100 gives exactly 6400 and uses every base64 character. The offset must be
// sequence × 2400: sequence 3 needs 7200, so 7199 and 7201 fail. The last frame is 38999 × 2400 =
// 93597600, and sequence 39000 is refused. "=" padding and the "-" and "_" characters are refused.
// 1.0 and 1e0 fail as not integers even though they equal 1.
TEST(MicFrameRecord, ReaderThenCheck) {
  const std::string rejected = "voice_events_rejected";
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";  // 64
  std::vector<Case> cases = {
      {"first frame", mic_frame("0", "0"), "valid"},
      {"every character of the alphabet", mic_frame("1", "2400", quoted(repeat(alphabet, 100))),
       "valid"},
      {"last frame", mic_frame("38999", "93597600"), "valid"},
      {"sequence 39000", mic_frame("39000", "93600000"), rejected},
      {"offset one sample late", mic_frame("3", "7201"), rejected},
      {"offset one sample early", mic_frame("3", "7199"), rejected},
      {"6399 characters", mic_frame("0", "0", quoted(kPcm.substr(1))), rejected},
      {"6401 characters", mic_frame("0", "0", quoted(kPcm + "A")), rejected},
      {"an \"=\" at the end", mic_frame("0", "0", quoted(kPcm.substr(1) + "=")), rejected},
      {"a \"-\" at the start", mic_frame("0", "0", quoted("-" + kPcm.substr(1))), rejected},
      {"a \"_\" in the middle",
       mic_frame("0", "0", quoted(kPcm.substr(0, 3200) + "_" + kPcm.substr(3201))), rejected},
      {"schema version 2", mic_frame("0", "0", quoted(kPcm), "2"), rejected},
      {"epoch 0 with every other field valid",
       mic_frame("0", "0", quoted(kPcm), "1", quoted(kId), "0"), rejected},
      {"schema version 256", mic_frame("0", "0", quoted(kPcm), "256"), "reader: out_of_range"},
      {"schema version -1", mic_frame("0", "0", quoted(kPcm), "-1"), "reader: out_of_range"},
      {"schema version 1.0", mic_frame("0", "0", quoted(kPcm), "1.0"), "reader: not_integer"},
      {"schema version 1e0", mic_frame("0", "0", quoted(kPcm), "1e0"), "reader: not_integer"},
      {"sequence as a string", mic_frame("\"0\"", "0"), "reader: wrong_type"},
      {"sequence null", mic_frame("null", "0"), "reader: wrong_type"},
      {"offset -1", mic_frame("0", "-1"), "reader: out_of_range"},
      {"a repeated key",
       R"({"schemaVersion":1,"schemaVersion":1,"requestId":")" + kId +
           R"(","authEpoch":5,"sequence":0,"sampleOffset":0,"pcm16Base64":")" + kPcm + "\"}",
       "reader: duplicate_key"},
      {"an extra key", mic_frame("0", "0").insert(1, R"("final":true,)"), "reader: unexpected_key"},
      {"array form", "[1,\"" + kId + "\",5,38999,93597600,\"" + kPcm + "\"]", "valid"},
      {"array form, offset off", "[1,\"" + kId + "\",5,1,2401,\"" + kPcm + "\"]", rejected},
      {"array form, one value short", "[1,\"" + kId + "\",5,1,2400]", "reader: missing_key"},
  };
  // Each bad request id is tried in an otherwise valid first frame.
  for (const auto& [what, id] : kBadRequestIds) {
    cases.push_back({"request id " + what, mic_frame("0", "0", quoted(kPcm), "1", id), rejected});
  }
  expect_cases(voice_events::read_mic_frame, voice_events::validate_mic_frame, cases);
}

// Sequence here is the count of frames that were sent, not a frame index.
std::string mic_end(const std::string& sequence, const std::string& request_id = quoted(kId),
                    const std::string& epoch = "5", const std::string& schema = "1") {
  return R"({"schemaVersion":)" + schema + R"(,"requestId":)" + request_id + R"(,"authEpoch":)" +
         epoch + R"(,"sequence":)" + sequence + "}";
}

// 0 and 39000 pass, and 39001 fails, which matches frames numbered 0 to 38999. 2^64 already fails
// in the reader.
TEST(MicEndRecord, ReaderThenCheck) {
  const std::string rejected = "voice_events_rejected";
  std::vector<Case> cases = {
      {"nothing sent", mic_end("0"), "valid"},
      {"39000 frames", mic_end("39000"), "valid"},
      {"39001 frames", mic_end("39001"), rejected},
      {"schema version 2", mic_end("1", quoted(kId), "5", "2"), rejected},
      {"epoch 0 with every other field valid", mic_end("1", quoted(kId), "0"), rejected},
      {"sequence as a string", mic_end("\"1\""), "reader: wrong_type"},
      {"sequence 2^64", mic_end("18446744073709551616"), "reader: out_of_range"},
      {"array form", "[1,\"" + kId + "\",5,39000]", "valid"},
  };
  for (const auto& [what, id] : kBadRequestIds) {
    cases.push_back({"request id " + what, mic_end("1", id), rejected});
  }
  expect_cases(voice_events::read_mic_end, voice_events::validate_mic_end, cases);
}

// This record has no schemaVersion, unlike the voice records.
std::string ack(const std::string& stream_id, const std::string& sequence,
                const std::string& request_id = quoted(kId), const std::string& epoch = "5") {
  return R"({"requestId":)" + request_id + R"(,"authEpoch":)" + epoch + R"(,"streamId":)" +
         stream_id + R"(,"sequence":)" + sequence + "}";
}

// 2^53 - 1 passes and 2^53 fails. A schemaVersion key is unexpected here, and so is a fifth value
// at the front of the array form. Failures report text_events_rejected, not the voice code.
TEST(AckRecord, ReaderThenCheck) {
  const std::string rejected = "text_events_rejected";
  std::vector<Case> cases = {
      {"sequence 0", ack(quoted(kTurn), "0"), "valid"},
      {"sequence 2^53 - 1", ack(quoted(kTurn), "9007199254740991"), "valid"},
      {"sequence 2^53", ack(quoted(kTurn), "9007199254740992"), rejected},
      {"stream id upper case", ack(quoted("9C1D2E3F-4A5B-1C6D-9E7F-0A1B2C3D4E5F"), "0"), rejected},
      {"stream id nil", ack(quoted("00000000-0000-0000-0000-000000000000"), "0"), rejected},
      {"epoch 0 with every other field valid", ack(quoted(kTurn), "0", quoted(kId), "0"), rejected},
      {"stream id null", ack("null", "0"), "reader: wrong_type"},
      {"carrying schemaVersion", ack(quoted(kTurn), "0").insert(1, R"("schemaVersion":1,)"),
       "reader: unexpected_key"},
      {"no stream id", R"({"requestId":")" + kId + R"(","authEpoch":5,"sequence":0})",
       "reader: missing_key"},
      {"sequence 1.0", ack(quoted(kTurn), "1.0"), "reader: not_integer"},
      {"a repeated key", ack(quoted(kTurn), "0").insert(1, R"("sequence":0,)"),
       "reader: duplicate_key"},
      {"array form", "[\"" + kId + "\",5,\"" + kTurn + "\",0]", "valid"},
      {"array form, stream id upper case",
       "[\"" + kId + "\",5,\"9C1D2E3F-4A5B-1C6D-9E7F-0A1B2C3D4E5F\",0]", rejected},
      {"array form with a schema version first", "[1,\"" + kId + "\",5,\"" + kTurn + "\",0]",
       "reader: unexpected_key"},
  };
  // Each bad request id is tried in an otherwise valid acknowledgement.
  for (const auto& [what, id] : kBadRequestIds) {
    cases.push_back({"request id " + what, ack(quoted(kTurn), "0", id), rejected});
  }
  expect_cases(text_events::read_ack, text_events::validate_ack, cases);
}

// The order is checked index by index against each table, not only as a set.
TEST(RealtimeCodes, TheTwoFamiliesSpelledOut) {
  const std::vector<std::string> voice = {
      "voice_events_rejected",           "voice_events_not_authenticated",
      "voice_events_permission_denied",  "voice_events_stale",
      "voice_events_cancelled",          "voice_events_closed",
      "voice_events_unavailable",        "voice_events_timeout",
      "voice_events_dns_timeout",        "voice_events_socket_timeout",
      "voice_events_handshake_timeout",  "voice_events_socket_failed",
      "voice_events_tls_failed",         "voice_events_request_failed",
      "voice_events_invalid_frame",      "voice_events_backpressure",
      "voice_events_actor_failed",       "voice_events_actor_dns_panic",
      "voice_events_actor_socket_panic", "voice_events_actor_handshake_panic",
      "voice_events_actor_stream_panic",
  };
  const std::vector<std::string> text = {
      "text_events_rejected",
      "text_events_not_authenticated",
      "text_events_permission_denied",
      "text_events_request_failed",
      "text_events_stale",
      "text_events_cancelled",
      "text_events_closed",
      "text_events_unavailable",
      "text_events_timeout",
      "text_events_invalid_frame",
      "text_events_backpressure",
  };
  // The sizes are asserted first so that the indexed loops below cannot read past either table.
  ASSERT_EQ(voice_events::kVoiceEventsCodes.size(), 21u);
  ASSERT_EQ(text_events::kTextEventsCodes.size(), 11u);
  std::set<std::string> all;
  for (std::size_t i = 0; i < voice.size(); ++i) {
    EXPECT_EQ(voice_events::kVoiceEventsCodes[i].text(), voice[i]);
    all.insert(std::string(voice_events::kVoiceEventsCodes[i].text()));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(text_events::kTextEventsCodes[i].text(), text[i]);
    all.insert(std::string(text_events::kTextEventsCodes[i].text()));
  }
  // 21 + 11 = 32, so equal set size means no code appears twice within or across the two families.
  EXPECT_EQ(all.size(), 32u);
}

}  // namespace
