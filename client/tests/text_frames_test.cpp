// The text stream's frames: what the check of one frame refuses, which statuses and which
// successions of statuses hold, and what the cursor refuses of a connection's order. Frames are
// written as JSON text, parsed by the kit's reader and judged by an injected wall clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/text_events/text_status.h"
#include "api/text_events/text_stream_cursor.h"
#include "api/text_events/text_stream_frame.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "realtime_test_support.h"

namespace {

using namespace client::text_events;
using Json = nlohmann::ordered_json;

// The frame check's fixed "now" in milliseconds since 1970. Ready frames made here expire 30000 ms
// after it by default, and statuses are created 10000 ms before it (kCreated below).
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kCreated = 1'699'999'990'000;
// 2^53 - 1, the largest sequence, revision or clock the tests expect to be accepted; kMaxSafe + 1
// is the first refused.
constexpr std::uint64_t kMaxSafe = 9007199254740991;
const std::string kStream = "5b7e2a4c-1d3f-4e8a-9b6c-2f1e0d9c8b7a";
// A second canonical lower-case id, also used below as a turnId that differs from the binding's.
const std::string kOtherStream = "6c8f3b5d-2e4a-4f9b-8c7d-3a2f1e0d9c8b";
const std::string kResponse = "7d9a4c6e-3f5b-4a1c-ad8e-4b3a2f1e0d9c";
const std::string kOtherResponse = "8e0b5d7f-4a6c-4b2d-be9f-5c4b3a2f1e0d";

// Built fresh on each call, so a test can change its copy. Every identity() object and every delta
// object carries these values.
TextEventsBinding binding() {
  TextEventsBinding b;
  b.meeting_id = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  b.meeting_number = "123456789012";
  b.agent_user_id = "agent_0123456789abcdef0123456789abcdef";
  b.agent_runtime_id = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
  b.turn_id = "3c4d5e6f-7a8b-4c9d-a0e1-2f3a4b5c6d7e";
  b.speaker_user_id = "usr_0123456789abcdef0123456789abcdef01234567";
  b.speaker_joined_at = 5;
  b.floor_revision = 7;
  return b;
}

// The binding's eight keys as a frame carries them.
Json identity() {
  return realtime_test::binding_keys(binding());
}

// Builds a status with schemaVersion first, then the binding's keys, then its own members.
// Response and reason are Json so a row can pass null, a string or a wrong type such as a number.
// The defaults give revision 1 with updatedAt equal to createdAt, which the shape test shows is
// accepted.
Json status(const std::string& state, Json response, Json reason, std::uint64_t revision = 1,
            std::uint64_t updated_at = kCreated) {
  Json s{{"schemaVersion", 1}};
  s.update(identity());
  s["state"] = state;
  s["responseId"] = std::move(response);
  s["revision"] = revision;
  s["createdAt"] = kCreated;
  s["updatedAt"] = updated_at;
  s["reason"] = std::move(reason);
  return s;
}

// updatedAt grows with the revision (generating(2) has kCreated + 2). A higher revision therefore
// also has a later updatedAt, which the transition rules require.
Json generating(std::uint64_t revision = 1) {
  return status("generating", kResponse, nullptr, revision, kCreated + revision);
}
// The default revision 2 lets completed() follow generating(1) in a ready/ended pair without a
// lower revision.
Json completed(std::uint64_t revision = 2) {
  return status("completed", kResponse, "provider_completed", revision, kCreated + revision);
}

// The arguments come in the order resume, last, first, not in the order of the keys. So ready(s,
// 4, 4, 1) means resume 4, last 4, first 1. The default expiry lies halfway into the allowed
// minute.
Json ready(Json s, std::uint64_t resume = 0, std::uint64_t last = 0, std::uint64_t first = 0,
           std::uint64_t expires_at = kNow + 30000) {
  return Json{{"schemaVersion", 1},      {"type", "meeting_text_stream_ready"},
              {"streamId", kStream},     {"lastSequence", last},
              {"firstSequence", first},  {"resumeAfterSequence", resume},
              {"expiresAt", expires_at}, {"status", std::move(s)}};
}

// The inner object has its own type, "meeting_text_delta", and carries the binding's keys. The
// frame check compares those keys against the binding.
Json delta_object(const std::string& text, const std::string& response = kResponse) {
  Json d{{"schemaVersion", 1}, {"type", "meeting_text_delta"}};
  d.update(identity());
  d["responseId"] = response;
  d["kind"] = "text";
  d["delta"] = text;
  return d;
}

// The default text is two non-ASCII characters, so most deltas also pass through multi-byte UTF-8.
Json delta(std::uint64_t sequence, const std::string& text = "你好",
           const std::string& response = kResponse) {
  return Json{{"schemaVersion", 1},
              {"type", "meeting_text_stream_delta"},
              {"streamId", kStream},
              {"sequence", sequence},
              {"delta", delta_object(text, response)}};
}

Json gap(std::uint64_t last, const std::string& reason = "cursor_evicted") {
  return Json{{"schemaVersion", 1},
              {"type", "meeting_text_stream_gap"},
              {"streamId", kStream},
              {"lastSequence", last},
              {"reason", reason}};
}

Json ended(std::uint64_t last, Json s) {
  return Json{{"schemaVersion", 1},
              {"type", "meeting_text_stream_ended"},
              {"streamId", kStream},
              {"lastSequence", last},
              {"status", std::move(s)}};
}

// The same members in reverse order, at every level.
Json reversed(const Json& j) {
  // Values that are not objects, arrays included, come back unchanged. Only object members swap
  // places, at every depth, so a nested status or delta object is reversed too.
  if (!j.is_object()) {
    return j;
  }
  // Json is nlohmann::ordered_json, which keeps insertion order. Inserting the members from last
  // to first therefore makes dump() write them reversed.
  Json out = Json::object();
  std::vector<std::pair<std::string, Json>> members;
  for (const auto& [key, value] : j.items()) {
    members.emplace_back(key, reversed(value));
  }
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    out[it->first] = it->second;
  }
  return out;
}

// Takes the frame by value, so the caller's frame stays as it was. An existing key is replaced in
// place and a new key is appended.
Json with(Json j, const std::string& key, Json value) {
  j[key] = std::move(value);
  return j;
}

// Delta 1 with one member of its delta object replaced (or added), as text.
std::string delta_with(const std::string& key, Json value) {
  // Used for an added key too, such as "sequence", which the delta object must refuse as extra.
  Json d = delta(1);
  d["delta"][key] = std::move(value);
  return d.dump();
}

// The first occurrence of `from` in the text replaced by `to`: a number written another way.
std::string rewritten(const Json& j, const std::string& from, const std::string& to) {
  // dump() writes compactly, so patterns such as "\"lastSequence\":3" match with no spaces. Only
  // the first match is rewritten. For a status member, callers widen the pattern (for example with
  // ",\"meetingId\"") so it skips the frame's own schemaVersion.
  std::string text = j.dump();
  const auto at = text.find(from);
  // A pattern that is not found fails the test here. The text is then returned unchanged, so the
  // row would otherwise be judged on the unaltered frame.
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Reports the first 200 characters of text that does not parse. It then returns a
// default-constructed value so the caller's check can still run and report its own outcome.
common::JsonValue parse(const std::string& text) {
  auto value = common::parse_json(text);
  EXPECT_TRUE(value) << text.substr(0, 200);
  return value ? std::move(*value) : common::JsonValue{};
}

// A wall clock frozen at `ms` since 1970, captured by value so it stays valid after the call.
WallClock clock_at(std::uint64_t ms) {
  return [ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
}

// "accepted" or the refusal's code.
std::string read_outcome(const std::string& text, std::uint64_t now = kNow,
                         const TextEventsBinding& b = binding()) {
  // Returns the code text of the refusal, so rows compare whole strings rather than a boolean.
  auto frame = read_text_stream_frame(parse(text), b, now);
  return frame ? "accepted" : std::string(frame.error().text());
}

struct ReadCase {
  std::string what;
  std::string text;
  bool accepted;
};

// Every refused row in these tables expects the same code, text_events_invalid_frame. A row
// refused for an unexpected reason still passes.
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    EXPECT_EQ(read_outcome(c.text), c.accepted ? "accepted" : "text_events_invalid_frame")
        << c.what << ": " << c.text.substr(0, 400);
  }
}

// One frame of a connection and what becomes of it: "accepted", "read: <code>" when the frame
// check refuses it, "decode: <code>" when the cursor does.
struct Step {
  Json frame;
  std::string outcome = "accepted";
  std::uint64_t now = kNow;
};

struct Script {
  std::string what;
  std::vector<Step> steps;  // a refusal ends the stream, so it comes last
};

// Each script starts from a fresh cursor, and all its steps share that cursor. A frame the read
// refuses is never decoded, so a "read:" step leaves the cursor as it was.
void expect_scripts(const std::vector<Script>& scripts) {
  for (const Script& script : scripts) {
    TextStreamCursor cursor;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      std::string outcome = "accepted";
      // The step's time drives both the read's expiry check of a ready frame and the cursor's
      // clock. This is how a later step can fall past the ready frame's expiry.
      auto frame = read_text_stream_frame(parse(step.frame.dump()), binding(), step.now);
      if (!frame) {
        outcome = "read: " + std::string(frame.error().text());
      } else if (auto decoded = decode_text_stream_frame(cursor, *frame, clock_at(step.now));
                 !decoded) {
        outcome = "decode: " + std::string(decoded.error().text());
      }
      EXPECT_EQ(outcome, step.outcome) << script.what << ", frame " << i << ": " << step.frame;
    }
  }
}

// Most script refusals come from the cursor, after the frame itself passed its check.
const std::string kRefused = "decode: text_events_invalid_frame";

// Numbers must be written as integers: 1.0 and 1e0 are refused although they equal 1. Keys may
// come in any order, but an extra or missing key is refused.
TEST(TextStreamFrame, KeysAndNumbersAreJudgedAsWritten) {
  const Json ready_frame = ready(generating());
  const Json delta_frame = delta(1);
  expect_reads({
      {"a gap", gap(3).dump(), true},
      {"a gap with its keys in another order", reversed(gap(3)).dump(), true},
      {"a gap with an extra sequence", with(gap(3), "sequence", 4).dump(), false},
      {"a gap without its reason",
       [] {
         // Removing a required key must refuse the gap, just as adding one does.
         Json g = gap(3);
         g.erase("reason");
         return g.dump();
       }(),
       false},
      {"a gap of an unknown reason", gap(3, "stream_closed").dump(), false},
      {"a gap for stream_unavailable", gap(3, "stream_unavailable").dump(), true},
      {"a gap for cursor_invalid", gap(3, "cursor_invalid").dump(), true},
      {"a gap for reader_backpressure", gap(3, "reader_backpressure").dump(), true},
      {"schemaVersion 1.0", rewritten(gap(3), "\"schemaVersion\":1", "\"schemaVersion\":1.0"),
       false},
      {"schemaVersion 1e0", rewritten(gap(3), "\"schemaVersion\":1", "\"schemaVersion\":1e0"),
       false},
      {"schemaVersion \"1\"", with(gap(3), "schemaVersion", "1").dump(), false},
      {"schemaVersion 2", with(gap(3), "schemaVersion", 2).dump(), false},
      {"lastSequence 3.0", rewritten(gap(3), "\"lastSequence\":3", "\"lastSequence\":3.0"), false},
      {"lastSequence -3", with(gap(3), "lastSequence", -3).dump(), false},
      {"lastSequence 2^53 - 1", gap(kMaxSafe).dump(), true},
      {"lastSequence 2^53", gap(kMaxSafe + 1).dump(), false},
      {"lastSequence beyond 64 bits",
       rewritten(gap(3), "\"lastSequence\":3", "\"lastSequence\":18446744073709551616"), false},
      {"a streamId in upper case",
       with(gap(3), "streamId", "5B7E2A4C-1D3F-4E8A-9B6C-2F1E0D9C8B7A").dump(), false},
      {"an unknown type", with(gap(3), "type", "meeting_text_stream_ack").dump(), false},
      {"a type that is no text", with(gap(3), "type", 1).dump(), false},
      {"an array", "[1]", false},
      {"a ready frame", ready_frame.dump(), true},
      {"a ready frame with its keys in another order", reversed(ready_frame).dump(), true},
      {"a ready frame with an extra key", with(ready_frame, "sequence", 1).dump(), false},
      {"a status whose schemaVersion is 1.0",
       rewritten(ready(generating()), "\"schemaVersion\":1,\"meetingId\"",
                 "\"schemaVersion\":1.0,\"meetingId\""),
       false},
      {"a delta", delta_frame.dump(), true},
      {"a delta with its keys in another order", reversed(delta_frame).dump(), true},
      {"a delta whose speakerJoinedAt is 5.0 for a binding of 5",
       rewritten(delta_frame, "\"speakerJoinedAt\":5", "\"speakerJoinedAt\":5.0"), false},
      {"a delta whose floorRevision is 8", delta_with("floorRevision", 8), false},
      {"a delta of another turn", delta_with("turnId", kOtherStream), false},
      {"a delta with sequence 0", delta(0).dump(), false},
      {"a delta with a non-canonical responseId", delta(1, "x", "not-a-uuid").dump(), false},
      {"a delta object with an extra key", delta_with("sequence", 1), false},
      {"a delta object of another type", delta_with("type", "meeting_text_stream_delta"), false},
      {"an audio transcript", delta_with("kind", "audio_transcript"), true},
      {"a delta of another kind", delta_with("kind", "audio"), false},
      {"an ended frame", ended(0, completed()).dump(), true},
      {"an ended frame whose status is not terminal", ended(0, generating()).dump(), false},
  });
}

// The limit applies to the compact, key-sorted rewrite of the parsed frame, not to the bytes
// received.
TEST(TextStreamFrame, TheSizeIsThatOfTheCompactSortedRewrite) {
  // Control characters are written as six-byte escapes, so a delta text within its limits can
  // bring the rewrite to any size around the limit.
  const auto rewrite_size = [](const Json& frame) {
    return common::write_json(common::to_sorted_json(parse(frame.dump()))).value().size();
  };
  const std::string escaped(3200, '\x01');
  // base is the rewritten size of the escapes alone plus the frame around them. Adding n ASCII
  // letters adds exactly n bytes.
  const std::size_t base = rewrite_size(delta(1, escaped));
  ASSERT_LT(base, 20000u);
  const Json at_limit = delta(1, escaped + std::string(20000 - base, 'a'));
  const Json over_limit = delta(1, escaped + std::string(20001 - base, 'a'));
  // These asserts confirm the padding arithmetic before the frame check is judged on them.
  ASSERT_EQ(rewrite_size(at_limit), 20000u);
  ASSERT_EQ(rewrite_size(over_limit), 20001u);
  // dump(2) adds indentation, yet the frame is accepted because its rewrite is still 20000 bytes.
  expect_reads({
      {"20000 bytes", at_limit.dump(), true},
      {"20000 bytes written with white space", at_limit.dump(2), true},
      {"20001 bytes", over_limit.dump(), false},
  });
}

// The table shows the rule. With first 0, resume must equal last. Otherwise first must not exceed
// last, and resume must lie from first - 1 to last. For example, with last 9 and first 3, resumes
// 2 to 9 pass, and 1 and 10 fail.
TEST(TextStreamFrame, ReadySequencesMustAgree) {
  struct Sequences {
    std::uint64_t last, first, resume;
    bool accepted;
  };
  for (const Sequences& s : std::vector<Sequences>{
           {0, 0, 0, true},
           {0, 0, 1, false},
           {0, 1, 0, false},
           {5, 0, 5, true},
           {5, 0, 4, false},
           {5, 0, 0, false},
           {9, 3, 2, true},
           {9, 3, 9, true},
           {9, 3, 5, true},
           {9, 3, 1, false},
           {9, 3, 10, false},
           {3, 9, 3, false},
           {kMaxSafe, 1, kMaxSafe, true},
       }) {
    // ready() takes resume, last, first, the reverse of the struct's field order.
    EXPECT_EQ(read_outcome(ready(generating(), s.resume, s.last, s.first).dump()),
              s.accepted ? "accepted" : "text_events_invalid_frame")
        << "last " << s.last << ", first " << s.first << ", resume " << s.resume;
  }
}

// The expiry must be strictly later than now and at most 60000 ms later.
TEST(TextStreamFrame, ReadyExpiryLiesWithinAMinuteAheadOfTheClock) {
  expect_reads({
      {"equal to now", ready(generating(), 0, 0, 0, kNow).dump(), false},
      {"before now", ready(generating(), 0, 0, 0, kNow - 1).dump(), false},
      {"now + 1", ready(generating(), 0, 0, 0, kNow + 1).dump(), true},
      {"now + 60000", ready(generating(), 0, 0, 0, kNow + 60000).dump(), true},
      {"now + 60001", ready(generating(), 0, 0, 0, kNow + 60001).dump(), false},
      {"0", ready(generating(), 0, 0, 0, 0).dump(), false},
  });
  // The clock itself must lie within 1 to 2^53 - 1.
  EXPECT_EQ(read_outcome(gap(3).dump(), 0), "text_events_invalid_frame");
  // A clock of exactly 2^53 - 1 is still accepted; one more is refused.
  EXPECT_EQ(read_outcome(gap(3).dump(), kMaxSafe), "accepted");
  EXPECT_EQ(read_outcome(gap(3).dump(), kMaxSafe + 1), "text_events_invalid_frame");
}

// A single upper-case hex letter makes the binding fail its own check. Even a gap, which carries
// none of the binding's keys, is then refused.
TEST(TextStreamFrame, ABindingThatFailsItsCheckRefusesEveryFrame) {
  TextEventsBinding b = binding();
  b.speaker_user_id = "usr_0123456789ABCDEF0123456789abcdef01234567";
  EXPECT_EQ(read_outcome(gap(3).dump(), kNow, b), "text_events_invalid_frame");
}

// The text limit is 4096 UTF-16 units. A character above U+FFFF counts as two units: 4095 'a's
// plus one such character makes 4097 units and is refused.
TEST(TextStreamFrame, DeltaTextIsCountedInBytesAndUtf16Units) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  // 8192 copies of a two-byte character: 16384 bytes and 8192 units.
  std::string two_byte_8192;
  for (int i = 0; i < 8192; ++i) {
    two_byte_8192 += "\xC3\xA9";  // U+00E9
  }
  expect_reads({
      {"4096 ASCII characters", delta(1, std::string(4096, 'a')).dump(), true},
      {"4097 ASCII characters", delta(1, std::string(4097, 'a')).dump(), false},
      {"4096 characters, one above U+FFFF (4097 units)",
       delta(1, std::string(4095, 'a') + astral).dump(), false},
      {"4095 characters, one above U+FFFF (4096 units)",
       delta(1, std::string(4094, 'a') + astral).dump(), true},
      {"16384 bytes of two-byte characters (8192 units)", delta(1, two_byte_8192).dump(), false},
      {"8192 bytes of two-byte characters (4096 units)",
       delta(1, two_byte_8192.substr(0, 8192)).dump(), true},
      {"an embedded NUL", delta(1, std::string("ab\0c", 4)).dump(), false},
      {"an empty text", delta(1, "").dump(), false},
      {"a text that is no string", delta_with("delta", 5), false},
  });
}

// The rows show each state's rules. "accepted" takes no response and no reason. "generating" needs
// a response. "cancel_requested" takes either response but only a null reason. "completed" needs a
// response and provider_completed. "cancelled" pairs cancelled_before_response with no response
// and provider_cancelled with one. "failed" needs a response. "outcome_unknown" takes either
// response with execution_interrupted.
TEST(TextStatus, EachStateTakesItsResponseAndReason) {
  const Json null = nullptr;
  struct Row {
    std::string state;
    Json response;
    Json reason;
    bool accepted;
  };
  for (const Row& r : std::vector<Row>{
           {"accepted", null, null, true},
           {"accepted", kResponse, null, false},
           {"generating", kResponse, null, true},
           {"generating", null, null, false},
           {"cancel_requested", null, null, true},
           {"cancel_requested", kResponse, null, true},
           {"cancel_requested", kResponse, "", false},
           {"completed", kResponse, "provider_completed", true},
           {"completed", null, "provider_completed", false},
           {"completed", kResponse, "provider_failed", false},
           {"cancelled", null, "cancelled_before_response", true},
           {"cancelled", null, "provider_cancelled", false},
           {"cancelled", kResponse, "provider_cancelled", true},
           {"cancelled", kResponse, "cancelled_before_response", false},
           {"failed", kResponse, "provider_failed", true},
           {"failed", kResponse, "provider_incomplete", true},
           {"failed", null, "provider_failed", false},
           {"outcome_unknown", null, "execution_interrupted", true},
           {"outcome_unknown", kResponse, "execution_interrupted", true},
           {"outcome_unknown", kResponse, null, false},
           {"unknown", null, null, false},
       }) {
    // Each status is judged through a ready frame, the way a connection delivers it.
    EXPECT_EQ(read_outcome(ready(status(r.state, r.response, r.reason)).dump()),
              r.accepted ? "accepted" : "text_events_invalid_frame")
        << r.state << ", " << r.response << ", " << r.reason;
  }
}

// Shape, identity and time rules of a status alone, each broken in one member at a time.
TEST(TextStatus, ShapeIdentityAndTimes) {
  const Json base = generating();
  const auto without = [](Json s, const std::string& key) {
    s.erase(key);
    return s;
  };
  const auto in_ready = [](const Json& s) { return ready(s).dump(); };
  // createdAt 0 is paired with updatedAt 1, so the later-than-created rule holds and only the zero
  // createdAt can be at fault.
  expect_reads({
      {"a valid status", in_ready(base), true},
      {"a status with its keys in another order", in_ready(reversed(base)), true},
      {"an extra key", in_ready(with(base, "kind", "text")), false},
      {"no reason key", in_ready(without(base, "reason")), false},
      {"a status that is no object", in_ready(Json::array()), false},
      {"schemaVersion 2", in_ready(with(base, "schemaVersion", 2)), false},
      {"a responseId in upper case",
       in_ready(with(base, "responseId", "7D9A4C6E-3F5B-4A1C-AD8E-4B3A2F1E0D9C")), false},
      {"a responseId that is a number", in_ready(with(base, "responseId", 7)), false},
      {"another meeting number", in_ready(with(base, "meetingNumber", "123456789013")), false},
      {"floorRevision 7.0", rewritten(ready(base), "\"floorRevision\":7", "\"floorRevision\":7.0"),
       false},
      {"revision 0", in_ready(with(base, "revision", 0)), false},
      {"revision 2^53", in_ready(with(base, "revision", kMaxSafe + 1)), false},
      {"createdAt 0", in_ready(with(with(base, "createdAt", 0), "updatedAt", 1)), false},
      {"updatedAt before createdAt", in_ready(with(base, "updatedAt", kCreated - 1)), false},
      {"updatedAt equal to createdAt", in_ready(with(base, "updatedAt", kCreated)), true},
      {"a state that is no text", in_ready(with(base, "state", 1)), false},
  });
}

// Rows pair a previous and a next status. A repeat must be identical in content, whatever the key
// order. Revision and updatedAt may not fall. Turn, createdAt and a bound response may not change.
// A terminal state may only repeat itself.
TEST(TextStatus, TransitionRules) {
  const Json null = nullptr;
  struct Transition {
    std::string what;
    Json previous;
    Json next;
    bool accepted;
  };
  // Revision 1 with updatedAt equal to createdAt, so any later status built here has a higher
  // revision.
  const Json accepted = status("accepted", null, null, 1, kCreated);
  for (const Transition& t : std::vector<Transition>{
           {"the same status again", generating(), generating(), true},
           {"the same status with its keys in another order", generating(), reversed(generating()),
            true},
           {"the same revision with another updatedAt", generating(1),
            with(generating(1), "updatedAt", kCreated + 5), false},
           {"another turn", generating(1), with(generating(2), "turnId", kOtherStream), false},
           {"another createdAt", generating(1), with(generating(2), "createdAt", kCreated - 1),
            false},
           {"a lower revision", generating(2), generating(1), false},
           {"a lower updatedAt", generating(1), with(generating(2), "updatedAt", kCreated), false},
           {"another response id", generating(1), with(generating(2), "responseId", kOtherResponse),
            false},
           {"a response id dropped", generating(1),
            status("cancel_requested", null, null, 2, kCreated + 2), false},
           {"accepted, then generating", accepted, generating(2), true},
           {"accepted, then cancel requested with a response", accepted,
            status("cancel_requested", kResponse, null, 2, kCreated + 2), true},
           {"generating, then accepted", generating(1),
            status("accepted", null, null, 2, kCreated + 2), false},
           {"generating, then completed", generating(1), completed(2), true},
           {"cancel requested, then generating",
            status("cancel_requested", kResponse, null, 1, kCreated + 1), generating(2), false},
           {"cancel requested, then accepted", status("cancel_requested", null, null, 1, kCreated),
            status("accepted", null, null, 2, kCreated), false},
           {"cancel requested, then cancelled",
            status("cancel_requested", kResponse, null, 1, kCreated + 1),
            status("cancelled", kResponse, "provider_cancelled", 2, kCreated + 2), true},
           {"completed, then completed again", completed(2), completed(3), true},
           {"completed, then failed", completed(2),
            status("failed", kResponse, "provider_failed", 3, kCreated + 3), false},
           {"failed, then failed for another reason",
            status("failed", kResponse, "provider_failed", 2, kCreated + 2),
            status("failed", kResponse, "provider_incomplete", 3, kCreated + 3), false},
           {"interrupted, then interrupted with its response",
            status("outcome_unknown", null, "execution_interrupted", 2, kCreated + 2),
            status("outcome_unknown", kResponse, "execution_interrupted", 3, kCreated + 3), true},
       }) {
    // Only the previous status is validated against the binding. The next one is judged solely by
    // check_status_transition.
    const common::JsonValue previous = parse(t.previous.dump());
    const common::JsonValue next = parse(t.next.dump());
    // ASSERT stops the test, so a broken previous status cannot make a transition row pass for the
    // wrong reason.
    ASSERT_TRUE(validate_text_status(previous, binding())) << t.what;
    EXPECT_EQ(check_status_transition(previous, next).has_value(), t.accepted) << t.what;
  }
}

// A connection must open with one ready frame. Each delta must be exactly one past the current
// sequence. A gap may stand still or move forward. The ended frame's lastSequence must equal the
// current sequence, and nothing may follow it.
TEST(TextStreamCursor, FramesFollowTheConnectionsOrder) {
  // Resume 4 puts the cursor at sequence 4, so delta 5 is next. The stream expires at kNow +
  // 30000: a delta at kNow + 29999 passes and one at exactly that time is refused.
  const Json start = ready(generating(), 4, 4, 1);
  expect_scripts({
      {"a delta first", {{delta(1), kRefused}}},
      {"a gap first", {{gap(3), kRefused}}},
      {"a second ready frame", {{start}, {start, kRefused}}},
      {"after resume 4, delta 5 then 6", {{start}, {delta(5)}, {delta(6)}}},
      {"after resume 4, delta 6", {{start}, {delta(6), kRefused}}},
      {"after resume 4, delta 4 again", {{start}, {delta(4), kRefused}}},
      {"a gap to 9 makes 10 next", {{start}, {gap(9)}, {delta(10)}}},
      {"a gap to 9, then delta 9", {{start}, {gap(9)}, {delta(9), kRefused}}},
      {"a gap that stands still", {{start}, {gap(4)}, {delta(5)}}},
      {"a gap backwards", {{start}, {gap(3), kRefused}}},
      {"a delta of another stream",
       {{start}, {with(delta(5), "streamId", kOtherStream), kRefused}}},
      {"a gap of another stream", {{start}, {with(gap(5), "streamId", kOtherStream), kRefused}}},
      {"a delta just before expiry", {{start}, {delta(5), "accepted", kNow + 29999}}},
      {"a delta at expiry", {{start}, {delta(5), kRefused, kNow + 30000}}},
      {"a gap past expiry", {{start}, {gap(5), kRefused, kNow + 40000}}},
      {"an ended frame where the connection stands",
       {{start}, {delta(5)}, {ended(5, completed())}}},
      {"an ended frame with the wrong lastSequence",
       {{start}, {delta(5)}, {ended(6, completed()), kRefused}}},
      {"an ended frame behind the connection",
       {{start}, {delta(5)}, {ended(4, completed()), kRefused}}},
      {"a gap after ended", {{start}, {ended(4, completed())}, {gap(4), kRefused}}},
      {"a ready frame after ended", {{start}, {ended(4, completed())}, {start, kRefused}}},
  });
}

// The ended frame's status is checked as a transition from the ready frame's status, under the
// same rules as TransitionRules.
TEST(TextStreamCursor, TheEndedStatusFollowsTheReadyStatus) {
  const Json null = nullptr;
  const Json cancelled = status("cancelled", null, "cancelled_before_response", 2, kCreated + 2);
  expect_scripts({
      {"the same revision with another updatedAt",
       {{ready(completed(2))},
        {ended(0, with(completed(2), "updatedAt", kCreated + 9)), kRefused}}},
      {"identical to a terminal ready status", {{ready(completed(2))}, {ended(0, completed(2))}}},
      {"identical with its keys in another order",
       {{ready(completed(2))}, {ended(0, reversed(completed(2)))}}},
      {"generating, then completed", {{ready(generating(1))}, {ended(0, completed(2))}}},
      {"completed, then failed",
       {{ready(completed(2))},
        {ended(0, status("failed", kResponse, "provider_failed", 3, kCreated + 3)), kRefused}}},
      {"cancelled before any response, repeated", {{ready(cancelled)}, {ended(0, cancelled)}}},
  });
}

// A ready status with a response fixes it for every delta. Under "accepted", the first delta fixes
// the response instead, and the ended status must carry that response. Deltas are refused after
// cancel requested, cancelled or outcome unknown, but accepted after completed.
TEST(TextStreamCursor, TheStreamIsBoundToOneResponse) {
  const Json null = nullptr;
  const Json accepted = status("accepted", null, null, 1, kCreated);
  const Json interrupted_without =
      status("outcome_unknown", null, "execution_interrupted", 2, kCreated + 2);
  const Json interrupted_with =
      status("outcome_unknown", kResponse, "execution_interrupted", 2, kCreated + 2);
  expect_scripts({
      {"a delta of another response than the ready status's",
       {{ready(generating())}, {delta(1, "x", kOtherResponse), kRefused}}},
      {"the first delta binds the response",
       {{ready(accepted)}, {delta(1, "x", kOtherResponse)}, {delta(2, "y", kResponse), kRefused}}},
      {"an ended status of another response than the deltas'",
       {{ready(accepted)}, {delta(1, "x", kOtherResponse)}, {ended(1, completed()), kRefused}}},
      {"an ended status without the response the deltas bound",
       {{ready(accepted)}, {delta(1)}, {ended(1, interrupted_without), kRefused}}},
      {"an ended status with the response the deltas bound",
       {{ready(accepted)}, {delta(1)}, {ended(1, interrupted_with)}}},
      {"deltas after cancel requested",
       {{ready(status("cancel_requested", kResponse, null))}, {delta(1), kRefused}}},
      {"deltas after cancelled",
       {{ready(status("cancelled", kResponse, "provider_cancelled"))}, {delta(1), kRefused}}},
      {"deltas after outcome unknown",
       {{ready(status("outcome_unknown", null, "execution_interrupted"))}, {delta(1), kRefused}}},
      {"deltas after completed", {{ready(completed())}, {delta(1)}, {delta(2)}}},
  });
}

// The clock is truncated to whole milliseconds: 1999999 ns gives 1. A time before 1970 is refused
// with the frame code.
TEST(TextStreamClock, MillisecondsSince1970RoundedDown) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  const auto at = [](nanoseconds since) {
    return now_unix_ms([since] { return system_clock::time_point(since); });
  };
  EXPECT_EQ(at(nanoseconds(0)).value(), 0u);
  EXPECT_EQ(at(nanoseconds(1'999'999)).value(), 1u);
  EXPECT_EQ(at(nanoseconds(kNow * 1'000'000 + 999'999)).value(), kNow);
  const auto before_epoch = at(nanoseconds(-1));
  ASSERT_FALSE(before_epoch);
  EXPECT_EQ(before_epoch.error().text(), "text_events_invalid_frame");

  // A clock before 1970 also refuses every frame after the ready frame.
  TextStreamCursor cursor;
  auto start = read_text_stream_frame(parse(ready(generating()).dump()), binding(), kNow);
  ASSERT_TRUE(start);
  ASSERT_TRUE(decode_text_stream_frame(cursor, *start, clock_at(kNow)));
  auto next = read_text_stream_frame(parse(delta(1).dump()), binding(), kNow);
  ASSERT_TRUE(next);
  const WallClock before_1970 = [] { return system_clock::time_point(nanoseconds(-1)); };
  EXPECT_FALSE(decode_text_stream_frame(cursor, *next, before_1970));
}

// The acknowledgement is compact JSON with keys in sorted order. Even the largest sequence, 2^53 -
// 1, is written in full as an integer.
TEST(TextStreamAck, GoldenBytes) {
  EXPECT_EQ(text_stream_ack_frame(kStream, 42).value(),
            R"({"schemaVersion":1,"sequence":42,"streamId":")" + kStream +
                R"(","type":"meeting_text_stream_ack"})");
  EXPECT_EQ(text_stream_ack_frame(kStream, kMaxSafe).value(),
            R"({"schemaVersion":1,"sequence":9007199254740991,"streamId":")" + kStream +
                R"(","type":"meeting_text_stream_ack"})");
}

}  // namespace
