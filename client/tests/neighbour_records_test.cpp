// Request records of the neighbouring services: strict readers and the value checks.
#include <gtest/gtest.h>

#include <string>

#include "api/business/service_api_client.h"
#include "api/text_events/text_records.h"
#include "api/voice_events/realtime_ids.h"
#include "api/voice_events/voice_records.h"
#include "avatar_backend_api/request_records.h"
#include "avatar_runtime/probe_state.h"
#include "tessary_api/tessary_records.h"

namespace {

common::JsonValue json(std::string_view text) {
  // Malformed test text throws, so a typo in a case cannot pass as a reader refusal.
  auto v = common::parse_json(text);
  if (!v) {
    throw std::runtime_error("bad test JSON: " + std::string(text));
  }
  return std::move(*v);
}

// "read" when the reader takes it, else the refusal's reason.
template <class Reader>
std::string read_outcome(Reader reader, std::string_view text) {
  auto r = reader(json(text));
  // The refusal is compared by its name, so each case states exactly which rule the reader
  // applied.
  return r ? "read" : std::string(common::json_refusal_name(r.error().reason));
}

const std::string kId = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f";
const std::string kAgent = "agent_0123456789abcdef0123456789abcdef";

// Only lowercase, hyphenated text without braces is canonical, and the nil and all-ones values are
// refused. A version nibble of 8 with variant b is accepted, so the check does not require version
// 4. Meeting numbers are exactly 12 digits.
TEST(RealtimeIds, CanonicalUuidTextAndIdentifierForms) {
  struct Case {
    std::string text;
    bool canonical;
  };
  const Case cases[] = {
      {kId, true},
      {"3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F", false},
      {"{3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f}", false},
      {"3f2b8c1e9d4a4f6b8e2c1a7d5b9c0e3f", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", false},
      {"3f2b8c1e-9d4a-0f6b-8e2c-1a7d5b9c0e3f", false},  // version 0
      {"3f2b8c1e-9d4a-4f6b-ce2c-1a7d5b9c0e3f", false},  // variant c
      {"3f2b8c1e-9d4a-8f6b-be2c-1a7d5b9c0e3f", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client::realtime::is_canonical_uuid_text(c.text), c.canonical) << c.text;
  }
  EXPECT_TRUE(client::realtime::is_meeting_number("012345678901"));
  EXPECT_FALSE(client::realtime::is_meeting_number("01234567890"));
  EXPECT_FALSE(client::realtime::is_meeting_number("01234567890a"));
  EXPECT_TRUE(client::realtime::is_agent_user_id(kAgent));
  // The agent id must be "agent_" plus 32 lowercase characters, so the 31-character form is
  // refused. Speaker ids take 40 lowercase characters after "usr_", and uppercase is refused.
  EXPECT_FALSE(client::realtime::is_agent_user_id("agent_0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(client::realtime::is_speaker_user_id("usr_" + std::string(40, 'A')));
  EXPECT_TRUE(client::realtime::is_speaker_user_id("usr_" + std::string(40, 'a')));
}

TEST(ApiCancelRecord, TwoKeysExactly) {
  using client::api::read_api_cancel;
  // The cancel record is either an object with exactly these two keys or a two-element array. The
  // epoch must be an integer that fits 32 bits unsigned: 4294967295 is read, one more is out of
  // range, and 1.0 is not an integer.
  EXPECT_EQ(read_outcome(read_api_cancel, R"({"requestId":"x","authEpoch":4294967295})"), "read");
  EXPECT_EQ(read_outcome(read_api_cancel, R"(["x",1])"), "read");
  EXPECT_EQ(read_outcome(read_api_cancel, R"({"requestId":"x"})"), "missing_key");
  EXPECT_EQ(read_outcome(read_api_cancel, R"({"requestId":"x","authEpoch":1,"extra":0})"),
            "unexpected_key");
  EXPECT_EQ(read_outcome(read_api_cancel, R"({"requestId":"x","authEpoch":4294967296})"),
            "out_of_range");
  EXPECT_EQ(read_outcome(read_api_cancel, R"({"requestId":"x","authEpoch":1.0})"), "not_integer");
}

TEST(RequestKeyRecord, TwoKeysExactly) {
  using client::avatar::read_request_key;
  EXPECT_EQ(read_outcome(read_request_key, R"({"requestId":"r","authEpoch":3})"), "read");
  // A request key takes no schemaVersion. requestId must be a string, and anything other than an
  // object or array is refused as wrong_type.
  EXPECT_EQ(read_outcome(read_request_key, R"({"requestId":"r","authEpoch":3,"schemaVersion":1})"),
            "unexpected_key");
  EXPECT_EQ(read_outcome(read_request_key, R"({"requestId":7,"authEpoch":3})"), "wrong_type");
  EXPECT_EQ(read_outcome(read_request_key, R"({"authEpoch":3})"), "missing_key");
  EXPECT_EQ(read_outcome(read_request_key, R"("r")"), "wrong_type");
}

std::string voice_open(std::string_view members) {
  // The base record carries schema 1, the test id, epoch 2 and the agent id. Each appended member
  // string starts with its own comma.
  return R"({"schemaVersion":1,"requestId":")" + kId + R"(","authEpoch":2,"agentUserId":")" +
         kAgent + "\"" + std::string(members) + "}";
}

TEST(VoiceOpenRecord, ReaderThenCheckInTheirOrder) {
  using client::voice_events::read_voice_events_open;
  using client::voice_events::validate_voice_open;
  const std::string direct = R"(,"sessionId":")" + kId + R"(","modelId":"gpt-realtime-2.1")";
  struct Case {
    std::string text;
    std::string outcome;  // the reader's refusal, or the check's answer
  };
  // Reader refusals come first. Only a record that reads is passed to the check, which answers
  // voice_events_rejected. A record is valid with either a meeting number or a session id plus an
  // exactly spelled model id. Both together, or neither, are rejected, and a null meeting number
  // counts as absent.
  const Case cases[] = {
      {voice_open(R"(,"meetingNumber":"012345678901")"), "valid"},
      {voice_open(direct), "valid"},
      {voice_open(direct + R"(,"meetingNumber":null,"microphoneSource":"tessary")"), "valid"},
      {voice_open(R"(,"meetingNumber":"012345678901")" + direct), "voice_events_rejected"},
      {voice_open(""), "voice_events_rejected"},  // direct form without sessionId
      {voice_open(R"(,"meetingNumber":"01234567890")"), "voice_events_rejected"},
      {voice_open(R"(,"meetingNumber":"01234567890a")"), "voice_events_rejected"},
      {voice_open(R"(,"meetingNumber":"012345678901","microphoneSource":"tessary")"), "valid"},
      {voice_open(R"(,"meetingNumber":"012345678901","modelId":"doubao-realtime")"),
       "voice_events_rejected"},
      {voice_open(R"(,"sessionId":")" + kId + R"(","modelId":"GPT-realtime-2.1")"),
       "voice_events_rejected"},
      {voice_open(R"(,"sessionId":")" + kId + R"(","modelId":"gpt-realtime-2")"),
       "voice_events_rejected"},
      {voice_open(direct + R"(,"microphoneSource":null)"), "wrong_type"},
      {voice_open(direct + R"(,"microphoneSource":"Host")"), "invalid_value"},
      {voice_open(direct + R"(,"extra":1)"), "unexpected_key"},
      {R"({"schemaVersion":256,"requestId":"x","authEpoch":1,"agentUserId":"a"})", "out_of_range"},
      {R"({"schemaVersion":-1,"requestId":"x","authEpoch":1,"agentUserId":"a"})", "out_of_range"},
      {R"({"schemaVersion":1,"requestId":"x","authEpoch":4294967296,"agentUserId":"a"})",
       "out_of_range"},
      // Epoch 0 with every other field valid.
      {voice_open(direct).replace(voice_open(direct).find("\"authEpoch\":2"), 13,
                                  "\"authEpoch\":0"),
       "voice_events_rejected"},
      // The check's order: epoch first, then the id, the form, the schema, the agent.
      {R"({"schemaVersion":2,"requestId":"x","authEpoch":0,"agentUserId":"a"})",
       "voice_events_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto record = read_voice_events_open(json(c.text));
    if (!record) {
      EXPECT_EQ(common::json_refusal_name(record.error().reason), c.outcome);
      continue;
    }
    auto valid = validate_voice_open(*record);
    EXPECT_EQ(valid ? std::string("valid") : std::string(valid.error().text()), c.outcome);
  }
  auto host = read_voice_events_open(json(voice_open(direct)));
  // A record without microphoneSource reads it as host.
  EXPECT_EQ(host->microphone_source, client::voice_events::MicrophoneSource::host);
}

std::string text_open(std::string_view stream_and_after, std::string_view binding_override = "") {
  // The default binding is complete and valid. A non-empty override replaces the whole binding
  // object, so a case can test the binding reader or check in isolation.
  std::string binding = R"({"meetingId":")" + kId + R"(","meetingNumber":"012345678901",)" +
                        R"("agentUserId":")" + kAgent + R"(","agentRuntimeId":")" + kId +
                        R"(","turnId":")" + kId + R"(","speakerUserId":"usr_)" +
                        std::string(40, 'c') + R"(","speakerJoinedAt":5,"floorRevision":1})";
  if (!binding_override.empty()) {
    binding = std::string(binding_override);
  }
  return R"({"schemaVersion":1,"requestId":")" + kId + R"(","authEpoch":2,"joinedAt":7,)" +
         R"("binding":)" + binding + "," + std::string(stream_and_after) + "}";
}

TEST(TextOpenRecord, ReaderThenCheck) {
  using client::text_events::read_text_events_open;
  using client::text_events::validate_text_open;
  struct Case {
    std::string text;
    std::string outcome;
  };
  // A null streamId requires afterSequence 0. With a stream, 9007199254740991 is the largest
  // sequence accepted, and one more is rejected by the check rather than by the reader.
  const Case cases[] = {
      {text_open(R"("streamId":null,"afterSequence":0)"), "valid"},
      {text_open(R"("streamId":")" + kId + R"(","afterSequence":9007199254740991)"), "valid"},
      {text_open(R"("streamId":null,"afterSequence":5)"), "text_events_rejected"},
      {text_open(R"("streamId":")" + kId + R"(","afterSequence":9007199254740992)"),
       "text_events_rejected"},
      {text_open(R"("afterSequence":0)"), "missing_key"},
      {text_open(R"("streamId":null,"afterSequence":0,"extra":true)"), "unexpected_key"},
      {text_open(R"("streamId":null,"afterSequence":0)", R"({"meetingId":"x"})"), "missing_key"},
      {text_open(R"("streamId":null,"afterSequence":0)",
                 R"({"meetingId":")" + kId + R"(","meetingNumber":"012345678901","agentUserId":")" +
                     kAgent + R"(","agentRuntimeId":")" + kId + R"(","turnId":")" + kId +
                     R"(","speakerUserId":"usr_)" + std::string(40, 'C') +
                     R"(","speakerJoinedAt":5,"floorRevision":1})"),
       "text_events_rejected"},
      // An agent user id of 31 digits.
      {text_open(R"("streamId":null,"afterSequence":0)",
                 R"({"meetingId":")" + kId + R"(","meetingNumber":"012345678901","agentUserId":")" +
                     kAgent.substr(0, kAgent.size() - 1) + R"(","agentRuntimeId":")" + kId +
                     R"(","turnId":")" + kId + R"(","speakerUserId":"usr_)" + std::string(40, 'c') +
                     R"(","speakerJoinedAt":5,"floorRevision":1})"),
       "text_events_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto record = read_text_events_open(json(c.text));
    if (!record) {
      EXPECT_EQ(common::json_refusal_name(record.error().reason), c.outcome);
      continue;
    }
    auto valid = validate_text_open(*record);
    EXPECT_EQ(valid ? std::string("valid") : std::string(valid.error().text()), c.outcome);
  }
  // joinedAt 0 is refused by the check.
  std::string zero = text_open(R"("streamId":null,"afterSequence":0)");
  // The 12-character pattern replaces only the joinedAt value, so the check, not the reader, must
  // refuse zero.
  zero.replace(zero.find("\"joinedAt\":7"), 12, "\"joinedAt\":0");
  EXPECT_FALSE(validate_text_open(*read_text_events_open(json(zero))));
}

std::string producer_report(std::string_view tail) {
  // The full object form is followed by an optional tail. It holds edge values, such as a null
  // lastTickAgeMs, 9007199254740991 entries and a 32-bit maximum runtime generation, that the
  // reader must still take.
  return R"({"generation":1,"epoch":2,"ticks":4,"captured":4,"delivered":3,)"
         R"("producerStage":"encode","producerAgeMs":86400000,"deliveryStage":"credit",)"
         R"("deliveryAgeMs":0,"lastTickAgeMs":null,"pending":false,"releasePending":true,)"
         R"("visibility":"hidden","rafEntries":9007199254740991,"updateEntries":0,)"
         R"("outputEntries":0,"runtimeGeneration":4294967295,"nativeEntries":0,)"
         R"("clockKind":"native-pull","nativeSequence":0,"nativeElapsedUs":0)" +
         std::string(tail) + "}";
}

std::string performance(std::size_t timings, std::size_t bins, std::size_t drops) {
  // For example, performance(2, 1, 1) gives
  // ,"performance":{"timings":[{"count":0,"sumUs":0,"maxUs":0,"bins":[0]},{…}],"drops":[0]}, where
  // each timing has `bins` zeros and `drops` holds `drops` zeros.
  auto zeros = [](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
      s += i ? ",0" : "0";
    }
    return s + "]";
  };
  std::string t = "[";
  for (std::size_t i = 0; i < timings; ++i) {
    t +=
        std::string(i ? "," : "") + R"({"count":0,"sumUs":0,"maxUs":0,"bins":)" + zeros(bins) + "}";
  }
  t += "]";
  return R"(,"performance":{"timings":)" + t + R"(,"drops":)" + zeros(drops) + "}";
}

TEST(DeviceRecords, ProducerReportIsReadStrictly) {
  using client::tessary::read_producer_report;
  EXPECT_EQ(read_outcome(read_producer_report, producer_report("")), "read");
  // Performance must have exactly 16 timings of 8 bins each, with 8 drops. Any other length is
  // invalid_value, and null is read as absent.
  EXPECT_EQ(read_outcome(read_producer_report, producer_report(performance(16, 8, 8))), "read");
  EXPECT_EQ(read_outcome(read_producer_report, producer_report(R"(,"performance":null)")), "read");
  EXPECT_EQ(read_outcome(read_producer_report, producer_report(performance(15, 8, 8))),
            "invalid_value");
  EXPECT_EQ(read_outcome(read_producer_report, producer_report(performance(16, 9, 8))),
            "invalid_value");
  EXPECT_EQ(read_outcome(read_producer_report, producer_report(R"(,"extra":0)")), "unexpected_key");
  // lastOwnerAgeMs may be absent, but when present it must not be negative.
  EXPECT_EQ(read_outcome(read_producer_report, producer_report(R"(,"lastOwnerAgeMs":-1)")),
            "out_of_range");
  std::string bad_stage = producer_report("");
  // Stage names are matched case-sensitively.
  bad_stage.replace(bad_stage.find("\"encode\""), 8, "\"Encode\"");
  EXPECT_EQ(read_outcome(read_producer_report, bad_stage), "invalid_value");
  // The array form: 24 values (no performance) or 25.
  const std::string array24 =
      R"([1,2,4,4,3,"idle",0,"idle",0,null,null,null,false,false,"visible",0,0,0,0,null,0,)"
      R"("window",0,0])";
  EXPECT_EQ(read_outcome(read_producer_report, array24), "read");
  // A 25th array element must be a full performance block. An empty one fails the same length rule
  // as the object form.
  EXPECT_EQ(read_outcome(read_producer_report,
                         array24.substr(0, array24.size() - 1) + R"(,{"timings":[],"drops":[]}])"),
            "invalid_value");
  auto report = read_producer_report(json(producer_report(""))).value();
  EXPECT_EQ(report.clock_kind, client::tessary::ClockKind::native_pull);
  EXPECT_FALSE(report.last_tick_age_ms.has_value());
  EXPECT_EQ(report.runtime_generation, 4294967295u);
}

TEST(DeviceRecords, ViewRecordsAndTheProbeReport) {
  using client::tessary::read_view_key;
  using client::tessary::read_view_open;
  // Opening a view takes either an object with connectionId alone or a one-element array. An extra
  // element, or a viewId key, is an unexpected key.
  EXPECT_EQ(read_outcome(read_view_open, R"({"connectionId":"c"})"), "read");
  EXPECT_EQ(read_outcome(read_view_open, R"(["c"])"), "read");
  EXPECT_EQ(read_outcome(read_view_open, R"(["c","d"])"), "unexpected_key");
  EXPECT_EQ(read_outcome(read_view_open, R"({"viewId":"c"})"), "unexpected_key");
  // A view key requires viewId as a string.
  EXPECT_EQ(read_outcome(read_view_key, R"({"viewId":1})"), "wrong_type");
  EXPECT_EQ(read_outcome(read_view_key, R"({})"), "missing_key");

  using client::avatar::read_probe_report;
  const std::string row =
      R"({"frames":1,"elapsedUs":2,"renderTotalUs":3,"encodeTotalUs":4,"maxGapUs":5,)"
      R"("lastBytes":61441,"visibility":"visible"})";
  // A probe report is either an object or an array of seven values. A byte count that does not fit
  // 32 bits is out of range, and visibility accepts only the known words.
  EXPECT_EQ(read_outcome(read_probe_report, row), "read");
  EXPECT_EQ(read_outcome(read_probe_report, R"([1,2,3,4,5,6,"hidden"])"), "read");
  EXPECT_EQ(read_outcome(read_probe_report, R"([1,2,3,4,5,4294967296,"hidden"])"), "out_of_range");
  EXPECT_EQ(read_outcome(read_probe_report, R"([1,2,3,4,5,6,"shown"])"), "invalid_value");
}

}  // namespace
