// The body rules of the allow-listed routes: one table per rule, each with a valid body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/business/character_configuration.h"
#include "api/business/character_memory.h"
#include "api/business/request_bodies.h"
#include "api_route_test_support.h"

namespace {

using namespace api_route_test;
using namespace client::api;

const std::string kEmoji = "\xF0\x9F\x98\x80";         // U+1F600: 4 bytes, 2 UTF-16 units
const std::string kIdeographicSpace = "\xE3\x80\x80";  // U+3000
const std::string kEAcute = "\xC3\xA9";                // U+00E9
const std::string kLineSeparator = "\xE2\x80\xA8";     // U+2028
// Built with the count constructor because a "\0" literal converted to std::string stops at the
// NUL and yields an empty string; this one holds exactly one zero byte, so cases can put U+0000
// inside text.
const std::string kNul(1, '\0');
const std::string kZhong = "\xE4\xB8\xAD";  // U+4E2D: 3 bytes, 1 unit

// Concatenates n copies of piece; n of 0 gives an empty string. The size tests rely on it, e.g.
// repeat(kEAcute, 7680) is 15360 bytes and 7680 UTF-16 units.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// Takes the body by value, so each case starts from an untouched copy of the shared valid body.
// operator[] either replaces an existing field or adds a new key, which is how the "extra key"
// cases are made.
Json with(Json body, const std::string& key, Json value) {
  body[key] = std::move(value);
  return body;
}

// Also takes the body by value, so removing the key never changes the shared valid body that later
// cases start from.
Json without(Json body, const std::string& key) {
  body.erase(key);
  return body;
}

// Holds the body as JSON text, not as a Json, so a case can carry text no built value would
// serialize to, such as a top-level array, a bare null or the number spelled 1e0.
struct BodyCase {
  std::string what;
  std::string body;  // JSON text
  bool accepted;
};

// A case from a built body.
BodyCase built(std::string what, const Json& body, bool accepted) {
  // Serializes the built body with text, so built and hand-written cases reach the rule the same
  // way.
  return {std::move(what), text(body), accepted};
}

// Parses each case's text into a common::JsonValue, the type the validators take, and compares the
// verdict with the expectation; streaming what into the failure names the case that disagreed.
void expect_rule(bool (*rule)(const common::JsonValue&), const std::vector<BodyCase>& cases) {
  for (const BodyCase& c : cases) {
    EXPECT_EQ(rule(parsed(c.body)), c.accepted) << c.what;
  }
}

// Unlike the session-open rule, this request id accepts upper case and the nil UUID, yet version 0
// is refused. The character id is compared exactly, since the same name in another case fails.
TEST(BodyRules, AgentProfile) {
  const Json valid = agent_profile_body();
  expect_rule(validate_agent_profile_body,
              {
                  built("valid", valid, true),
                  built("upper-case request id",
                        with(valid, "requestId", "3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F"), true),
                  built("nil request id",
                        with(valid, "requestId", "00000000-0000-0000-0000-000000000000"), true),
                  built("request id of version 0",
                        with(valid, "requestId", "3f2b8c1e-9d4a-0f6b-8e2c-1a7d5b9c0e3f"), false),
                  built("character in another case", with(valid, "characterId", "Ivra"), false),
                  built("another character", with(valid, "characterId", "other"), false),
                  built("extra key", with(valid, "name", "x"), false),
                  built("no character", without(valid, "characterId"), false),
                  {"array", R"([")" + kUuid + R"(","ivra"])", false},
                  {"null", "null", false},
              });
}

// Of the four mode pairs only audio in with text out is refused. The revision must be an integer
// from 0 through 2^53 - 1; a float 1.0 and the text "1" both fail. Here the request id must be
// lower case and not nil, the reverse of the profile rule.
TEST(BodyRules, DirectSessionOpen) {
  const Json valid = direct_session_open_body();
  // A base with text input whose output mode stays as in the valid body, so "text in, voice out"
  // is this base unchanged.
  const Json text_in = with(valid, "inputMode", "text");
  expect_rule(
      validate_direct_session_open_body,
      {
          built("audio in, voice out", valid, true),
          built("text in, text out", with(text_in, "outputMode", "text"), true),
          built("text in, voice out", text_in, true),
          built("audio in, text out", with(valid, "outputMode", "text"), false),
          built("input video", with(valid, "inputMode", "video"), false),
          built("previous session null", with(valid, "previousSessionId", nullptr), false),
          built("previous session canonical", with(valid, "previousSessionId", kUuid1), true),
          built("previous session upper-case",
                with(valid, "previousSessionId", "3F2B8C1E-9D4A-1F6B-8E2C-1A7D5B9C0E3F"), false),
          built("revision 0", with(valid, "configurationRevision", 0), true),
          built("revision 2^53 - 1", with(valid, "configurationRevision", 9007199254740991ull),
                true),
          built("revision 2^53", with(valid, "configurationRevision", 9007199254740992ull), false),
          built("revision -1", with(valid, "configurationRevision", -1), false),
          built("revision 1.0", with(valid, "configurationRevision", 1.0), false),
          built("revision as text", with(valid, "configurationRevision", "1"), false),
          built("request id upper-case",
                with(valid, "requestId", "3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F"), false),
          built("request id nil", with(valid, "requestId", "00000000-0000-0000-0000-000000000000"),
                false),
          built("schema version 2", with(valid, "schemaVersion", 2), false),
          built("unknown model", with(valid, "modelId", "gpt-realtime"), false),
          built("no output mode", without(valid, "outputMode"), false),
          built("extra key", with(valid, "voiceId", "ash"), false),
      });
}

// The verdict depends on the route's model and HTTP method as well as on the body. A voice must
// belong to the given model: the valid body's voice passes on both realtime-2.1 models and fails
// on doubao-realtime, while a doubao voice passes only there.
TEST(BodyRules, ConfigurationByModelAndMethod) {
  const Json valid = configuration_body();
  struct Case {
    std::string what;
    std::string model;
    std::string method;
    // nullopt stands for a request with no body at all, which differs from an empty object: GET
    // passes without a body and fails with {}.
    std::optional<Json> body;
    bool accepted;
  };
  // Traced examples of the two size limits: 7680 copies of "a\x01" are 15360 raw bytes, within the
  // 15360 input limit, but each U+0001 writes back as six bytes, giving 7680 + 46080 = 53760
  // bytes, beyond 16384. 3840 copies of U+2028 and "a" are 15360 bytes and pass, so U+2028 is
  // written back raw.
  const std::vector<Case> cases = {
      {"ash on mini", "gpt-realtime-2.1-mini", "POST", valid, true},
      {"ash on gpt-realtime-2.1", "gpt-realtime-2.1", "POST", valid, true},
      {"ash on doubao", "doubao-realtime", "POST", valid, false},
      {"doubao voice on doubao", "doubao-realtime", "POST",
       with(valid, "voiceId", "zh_female_vv_jupiter_bigtts"), true},
      {"doubao voice on mini", kModel, "POST",
       with(valid, "voiceId", "zh_female_vv_jupiter_bigtts"), false},
      {"voice in another case", kModel, "POST", with(valid, "voiceId", "Ash"), false},
      {"instructions of 15360 bytes", kModel, "POST",
       with(valid, "instructions", std::string(15360, 'a')), true},
      {"instructions of 15361 bytes", kModel, "POST",
       with(valid, "instructions", std::string(15361, 'a')), false},
      {"instructions of spaces and U+3000", kModel, "POST",
       with(valid, "instructions", "  " + kIdeographicSpace + " \t"), false},
      {"instructions with U+0000", kModel, "POST", with(valid, "instructions", "a" + kNul + "b"),
       false},
      // Raw UTF-8 writes back at its own length; escaped control characters take six bytes each.
      {"15360 bytes of U+00E9", kModel, "POST", with(valid, "instructions", repeat(kEAcute, 7680)),
       true},
      {"15360 bytes of U+2028 and a", kModel, "POST",
       with(valid, "instructions", repeat(kLineSeparator + "a", 3840)), true},
      {"escapes writing back beyond 16384", kModel, "POST",
       with(valid, "instructions", repeat("a\x01", 7680)), false},
      {"expected revision 2^53 - 1", kModel, "POST",
       with(valid, "expectedRevision", 9007199254740991ull), true},
      {"expected revision 2^53", kModel, "POST",
       with(valid, "expectedRevision", 9007199254740992ull), false},
      {"request id of version 1", kModel, "POST", with(valid, "requestId", kUuid1), false},
      {"request id upper-case", kModel, "POST",
       with(valid, "requestId", "3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F"), false},
      {"schema version as text", kModel, "POST", with(valid, "schemaVersion", "1"), false},
      {"extra key", kModel, "POST", with(valid, "note", ""), false},
      {"no voice", kModel, "POST", without(valid, "voiceId"), false},
      {"POST without a body", kModel, "POST", std::nullopt, false},
      {"GET without a body", kModel, "GET", std::nullopt, true},
      {"GET with a body", kModel, "GET", Json::object(), false},
      {"PUT", kModel, "PUT", valid, false},
      {"DELETE without a body", kModel, "DELETE", std::nullopt, false},
  };
  // The parsed body lives in an optional declared in the loop so the pointer handed to the
  // validator stays valid for the call; nullptr is passed when the case has no body.
  for (const Case& c : cases) {
    std::optional<common::JsonValue> body;
    if (c.body) {
      body = parsed(text(*c.body));
    }
    EXPECT_EQ(validate_configuration_body(body ? &*body : nullptr, c.model, c.method), c.accepted)
        << c.what;
  }
}

// The text limit is 2000 UTF-16 units after trimming: 1000 emoji are 2000 units and pass, 2000
// emoji are 4000 and fail, and 2000 letters inside surrounding white space pass. A second limit
// applies to the written-back size: 2000 U+0001 characters are only 2000 units but become 12000
// bytes of escapes.
TEST(BodyRules, MemoryQuery) {
  const Json valid = memory_query_body();
  expect_rule(
      validate_memory_query_body,
      {
          built("valid", valid, true),
          built("1000 emoji", with(valid, "text", repeat(kEmoji, 1000)), true),
          built("2000 emoji", with(valid, "text", repeat(kEmoji, 2000)), false),
          built("2000 units inside white space",
                with(valid, "text", "  " + std::string(2000, 'a') + "\n\t"), true),
          built("2001 units", with(valid, "text", std::string(2001, 'a')), false),
          // U+007F is written back raw, U+0001 as a six-byte escape.
          built("2000 DEL characters", with(valid, "text", std::string(2000, '\x7f')), true),
          // 2000 units, but written back as 12000 bytes of escapes.
          built("escapes writing back beyond 8192", with(valid, "text", repeat("\x01", 2000)),
                false),
          built("U+0000", with(valid, "text", "a" + kNul), false),
          built("blank", with(valid, "text", " " + kIdeographicSpace), false),
          built("empty", with(valid, "text", ""), false),
          built("request id of version 1", with(valid, "requestId", kUuid1), false),
          built("extra key", with(valid, "limit", 3), false),
      });
}

// expectedEpoch runs from 0 through 2147483646; 2147483647 is refused. The confirm string must
// match exactly, with no trailing space and no change of case.
TEST(BodyRules, MemoryWipe) {
  const Json valid = memory_wipe_body();
  expect_rule(validate_memory_wipe_body,
              {
                  built("valid", valid, true),
                  built("epoch 0", with(valid, "expectedEpoch", 0), true),
                  built("epoch 2147483646", with(valid, "expectedEpoch", 2147483646), true),
                  built("epoch 2147483647", with(valid, "expectedEpoch", 2147483647), false),
                  built("epoch -1", with(valid, "expectedEpoch", -1), false),
                  built("confirm with a trailing space",
                        with(valid, "confirm", "clear-current-character "), false),
                  built("confirm in another case",
                        with(valid, "confirm", "Clear-current-character"), false),
                  built("request id of version 1", with(valid, "requestId", kUuid1), false),
                  built("schema version 1.0", with(valid, "schemaVersion", 1.0), false),
                  built("no confirm", without(valid, "confirm"), false),
                  {"schema version 1e0",
                   R"({"schemaVersion":1e0,"requestId":")" + kUuid +
                       R"(","expectedEpoch":3,"confirm":"clear-current-character"})",
                   false},
              });
}

// Builds a minimal message object with just role and content, the two keys every message case
// starts from.
Json message(std::string role, std::string content) {
  return {{"role", std::move(role)}, {"content", std::move(content)}};
}

// Builds a body holding only messages, so the "100 messages" case shows session_time may be left
// out, though it must not be null when present.
Json import_of(Json messages) {
  return {{"messages", std::move(messages)}};
}

TEST(BodyRules, MemoryImport) {
  // 20 bytes is also the shortest session_time accepted; the 19-byte case below fails and the
  // 35-byte form passes.
  const std::string stamp = "2024-05-01T10:00:00Z";  // 20 bytes
  Json answer = message("assistant", "hello");
  answer["sent_at"] = stamp;
  answer["received_at"] = stamp;
  answer["completed_at"] = stamp;
  // Alternates roles, user for even indexes and assistant for odd ones, each with the one-letter
  // content "m", so only the count varies.
  auto many = [](std::size_t n) {
    Json messages = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      messages.push_back(message(i % 2 ? "assistant" : "user", "m"));
    }
    return messages;
  };
  // Messages must number 1 through 100; roles are user or assistant, and completed_at is allowed
  // only on an assistant's message. Content is 1 to 8000 UTF-16 units counted untrimmed, so 4000
  // emoji pass and 8000 letters plus a space fail. session_time must be ASCII, 20 to 35 bytes,
  // with no space at index 10.
  const Json valid = memory_import_body();
  expect_rule(
      validate_memory_import_body,
      {
          built("valid", valid, true),
          built("no messages", import_of(Json::array()), false),
          built("100 messages", import_of(many(100)), true),
          built("101 messages", import_of(many(101)), false),
          built("an answer with all three times", import_of({answer}), true),
          built("a user's message with completed_at",
                import_of({with(message("user", "x"), "completed_at", stamp)}), false),
          built(
              "a user's message with sent_at and received_at",
              import_of({with(with(message("user", "x"), "sent_at", stamp), "received_at", stamp)}),
              true),
          built("role system", import_of({message("system", "x")}), false),
          built("blank content", import_of({message("user", " \n")}), false),
          built("content with U+0000", import_of({message("user", "a" + kNul)}), false),
          built("content of 8000 units", import_of({message("user", std::string(8000, 'a'))}),
                true),
          built("content of 8001 units", import_of({message("user", std::string(8001, 'a'))}),
                false),
          // Unlike a query's text, a content is counted untrimmed.
          built("content of 8000 units and a space",
                import_of({message("user", std::string(8000, 'a') + " ")}), false),
          built("content of 4000 emoji", import_of({message("user", repeat(kEmoji, 4000))}), true),
          built("content as a number", import_of({with(message("user", ""), "content", 1)}), false),
          built("extra message key", import_of({with(message("user", "x"), "id", 1)}), false),
          built("a message that is not an object", import_of({"x"}), false),
          built("messages not an array", with(valid, "messages", message("user", "x")), false),
          built("session time of 20 bytes", with(valid, "session_time", stamp), true),
          built("session time of 35 bytes",
                with(valid, "session_time", "2024-05-01T10:00:00.123456789+08:00"), true),
          built("session time of 19 bytes", with(valid, "session_time", "2024-05-01T10:00:00"),
                false),
          built("session time of 36 bytes",
                with(valid, "session_time", "2024-05-01T10:00:00.1234567890+08:00"), false),
          built("session time with a space at index 10",
                with(valid, "session_time", "2024-05-01 10:00:00Z"), false),
          built("session time not ASCII",
                with(valid, "session_time", "2024-05-01T10:00:0" + kEAcute), false),
          built("session time null", with(valid, "session_time", nullptr), false),
          built("extra key", with(valid, "source", "x"), false),
          // Each message is valid; together they write back beyond 48000 bytes.
          built(
              "written back beyond 48000",
              import_of(Json::array(
                  {message("user", std::string(8000, 'a')), message("user", std::string(8000, 'a')),
                   message("user", std::string(8000, 'a')), message("user", std::string(8000, 'a')),
                   message("user", std::string(8000, 'a')),
                   message("user", std::string(8000, 'a'))})),
              false),
      });
  // Shows the accepted side of the 48000 limit, paired with the six-message case above: a body
  // built by import_body_of_size(48000, 100) must pass.
  EXPECT_TRUE(validate_memory_import_body(parsed(import_body_of_size(48000, 100))));
}

// Title and name are optional, but when present they must be non-blank strings, not null. The
// title limit is 80 UTF-16 units after trimming: 40 emoji are 80 units and pass, 41 are 82 and
// fail. The request id is required, and the nil UUID passes.
TEST(BodyRules, MeetingCreateAndShortLabels) {
  const Json valid = meeting_create_body();
  expect_rule(
      validate_meeting_create_body,
      {
          built("request id only", valid, true),
          built("nil request id", with(valid, "requestId", "00000000-0000-0000-0000-000000000000"),
                true),
          built("title and name", with(with(valid, "title", "Weekly"), "displayName", "Lin"), true),
          built("title of 80 units inside spaces",
                with(valid, "title", "  " + std::string(80, 't') + " "), true),
          built("title of 81 units", with(valid, "title", std::string(81, 't')), false),
          built("title of 40 emoji", with(valid, "title", repeat(kEmoji, 40)), true),
          built("title of 41 emoji", with(valid, "title", repeat(kEmoji, 41)), false),
          built("blank title", with(valid, "title", kIdeographicSpace), false),
          built("title null", with(valid, "title", nullptr), false),
          built("name as a number", with(valid, "displayName", 5), false),
          built("no request id", Json{{"title", "x"}}, false),
          built("extra key", with(valid, "topic", "x"), false),
      });
}

// The token length is fixed: dropping one character or adding one both fail. Replacing a character
// with +, / or = fails. The display name is optional but may not be empty.
TEST(BodyRules, MeetingJoin) {
  const Json valid = meeting_join_body();
  const std::string token = valid.at("inviteToken");
  expect_rule(validate_meeting_join_body,
              {
                  built("valid", valid, true),
                  built("with a name", with(valid, "displayName", "Lin"), true),
                  built("blank name", with(valid, "displayName", ""), false),
                  built("42 characters", with(valid, "inviteToken", token.substr(1)), false),
                  built("44 characters", with(valid, "inviteToken", token + "a"), false),
                  built("a plus", with(valid, "inviteToken", "+" + token.substr(1)), false),
                  built("a slash", with(valid, "inviteToken", token.substr(1) + "/"), false),
                  built("a padding sign", with(valid, "inviteToken", token.substr(1) + "="), false),
                  built("no token", Json{{"displayName", "Lin"}}, false),
              });
}

// raised must be a JSON boolean; 1, "true" and null fail, and it is required.
TEST(BodyRules, HandAndFloor) {
  expect_rule(validate_hand_body, {
                                      {"true", R"({"raised":true})", true},
                                      {"false", R"({"raised":false})", true},
                                      {"1", R"({"raised":1})", false},
                                      {"text", R"({"raised":"true"})", false},
                                      {"null", R"({"raised":null})", false},
                                      {"empty", "{}", false},
                                      {"extra key", R"({"raised":true,"x":1})", false},
                                  });
  // agentUserId is required even when null, since {} fails. A non-null value must be an agent id
  // with lower-case hex; a user id fails.
  expect_rule(
      validate_floor_body,
      {
          {"null", R"({"agentUserId":null})", true},
          built("an agent", floor_body(), true),
          {"empty object", "{}", false},
          built("upper-case agent",
                with(floor_body(), "agentUserId", "agent_0123456789ABCDEF0123456789abcdef"), false),
          built("a user", with(floor_body(), "agentUserId", kUser), false),
          built("extra key", with(floor_body(), "x", 1), false),
      });
}

// The invite needs a non-null model id matched with its case, and an agent as agentUserId; here an
// upper-case request id passes.
TEST(BodyRules, AgentInviteAndModel) {
  const Json invite = agent_invite_body();
  expect_rule(validate_agent_invite_body,
              {
                  built("valid", invite, true),
                  built("no model", without(invite, "modelId"), false),
                  built("model null", with(invite, "modelId", nullptr), false),
                  built("unknown model", with(invite, "modelId", "gpt-realtime-2.1-MINI"), false),
                  built("a user as agent", with(invite, "agentUserId", kUser), false),
                  built("request id upper-case",
                        with(invite, "requestId", "3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F"), true),
              });
  // The model body differs from the invite: agentUserId is an extra key here and fails, and the
  // request id is still checked.
  const Json model = agent_model_body();
  expect_rule(validate_agent_model_body,
              {
                  built("valid", model, true),
                  built("each model", with(model, "modelId", "gpt-realtime-2.1"), true),
                  built("model null", with(model, "modelId", nullptr), false),
                  built("extra key", with(model, "agentUserId", kAgent), false),
                  built("bad request id", with(model, "requestId", "x"), false),
              });
}

// joinedAt must be an integer from 1 through 2^53 - 1; 0 fails here, unlike the session revision.
// The meeting id may not be nil, and agentRuntimeId does not belong in this body.
TEST(BodyRules, StartTextAndTurnScope) {
  const Json start = start_text_body();
  expect_rule(
      validate_start_text_body,
      {
          built("valid", start, true),
          built("joined at 0", with(start, "joinedAt", 0), false),
          built("joined at 2^53 - 1", with(start, "joinedAt", 9007199254740991ull), true),
          built("joined at 2^53", with(start, "joinedAt", 9007199254740992ull), false),
          built("nil meeting id", with(start, "meetingId", "00000000-0000-0000-0000-000000000000"),
                false),
          built("schema version 2", with(start, "schemaVersion", 2), false),
          built("agent runtime id is not its key", with(start, "agentRuntimeId", kUuid), false),
      });
  // The cancel body needs a lower-case agentRuntimeId and an integer joinedAt; text, which a turn
  // carries, is an extra key here.
  const Json cancel = text_turn_cancel_body();
  expect_rule(
      validate_text_turn_cancel_body,
      {
          built("valid", cancel, true),
          built("text is not its key", with(cancel, "text", "x"), false),
          built("joined at 1.0", with(cancel, "joinedAt", 1.0), false),
          built("upper-case runtime id",
                with(cancel, "agentRuntimeId", "3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F"), false),
          built("no runtime id", without(cancel, "agentRuntimeId"), false),
      });
}

// The text limit is 1024 UTF-16 units, not bytes: 1024 three-byte characters are 3072 bytes yet
// 1024 units and pass, 512 emoji are 1024 units and pass, 513 are 1026 and fail. Blank text,
// U+0000 and a floorRevision outside 1 through 2^53 - 1 are refused.
TEST(BodyRules, TextTurn) {
  const Json valid = text_turn_body();
  expect_rule(
      validate_text_turn_body,
      {
          built("valid", valid, true),
          built("1024 units", with(valid, "text", std::string(1024, 'a')), true),
          built("1025 units", with(valid, "text", std::string(1025, 'a')), false),
          built("1024 three-byte characters", with(valid, "text", repeat(kZhong, 1024)), true),
          built("512 emoji", with(valid, "text", repeat(kEmoji, 512)), true),
          built("513 emoji", with(valid, "text", repeat(kEmoji, 513)), false),
          built("empty", with(valid, "text", ""), false),
          built("blank", with(valid, "text", "\n" + kIdeographicSpace), false),
          built("U+0000", with(valid, "text", "a" + kNul), false),
          built("floor revision 0", with(valid, "floorRevision", 0), false),
          built("floor revision 2^53", with(valid, "floorRevision", 9007199254740992ull), false),
          built("no floor revision", without(valid, "floorRevision"), false),
          built("schema version 2", with(valid, "schemaVersion", 2), false),
      });
}

}  // namespace
