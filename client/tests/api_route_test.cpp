// The service route allow-list: every row once, the envelope, the path syntax, the placeholders
// and the body size limits.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/business/api_route.h"
#include "api_route_test_support.h"

namespace {

using namespace api_route_test;
using client::api::ApiRequest;
using client::api::configuration_route_model;
using client::api::validate_api_route;

// Builds a request with schema version 1, the canonical kUuid as request id and auth epoch 7, in
// ApiRequest's member order; an absent body stays std::nullopt, which the rows treat as no body at
// all, unlike an empty string or the text "null".
ApiRequest request(std::string method, std::string path,
                   std::optional<std::string> body = std::nullopt) {
  return ApiRequest{1, kUuid, 7, std::move(method), std::move(path), std::move(body)};
}

// Runs the gate and, on refusal, also expects the single api_request_rejected text, so a refusal
// that carries any other error is reported as a failure.
bool accepted(const ApiRequest& r) {
  auto verdict = validate_api_route(r);
  if (!verdict) {
    EXPECT_EQ(verdict.error().text(), "api_request_rejected");
  }
  return verdict.has_value();
}

// One expected verdict: body is the raw text sent, and accepted is whether validate_api_route must
// succeed for it.
struct RouteCase {
  std::string method;
  std::string path;
  std::optional<std::string> body;
  bool accepted;
};

// Checks each case on its own and streams its method, path and body into the failure message, so
// one wrong row does not hide the others.
void expect_cases(const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    EXPECT_EQ(accepted(request(c.method, c.path, c.body)), c.accepted)
        << c.method << " " << c.path << " " << c.body.value_or("(no body)");
  }
}

// Paths built from the shared identifiers that valid routes extend; kConfiguration ends in kModel,
// the model the configuration body is written for.
const std::string kAgents = "/api/agents/" + kAgent;
const std::string kMeetings = "/api/meetings/" + kMeeting;
const std::string kMeetingAgent = kMeetings + "/agents/" + kAgent;
const std::string kMemory = kAgents + "/memory-debug";
const std::string kConfiguration = kAgents + "/configuration/" + kModel;

// Holds one accepted example per allow-list row: rows that take a body get the matching builder's
// compact text, and rows that take none get std::nullopt.
TEST(AllowList, EveryRowOnceWithAValidExample) {
  std::vector<RouteCase> cases = {
      {"GET", "/api/models", std::nullopt, true},
      {"GET", "/api/veltaro-models", std::nullopt, true},
      {"GET", "/api/agent-profiles", std::nullopt, true},
      {"POST", "/api/agent-profiles", text(agent_profile_body()), true},
      {"POST", kAgents + "/direct-sessions", text(direct_session_open_body()), true},
      {"GET", kAgents + "/direct-sessions/" + kUuid, std::nullopt, true},
      {"POST", kAgents + "/direct-sessions/" + kUuid + "/close", std::nullopt, true},
      {"POST", kAgents + "/direct-sessions/" + kUuid + "/heartbeat", std::nullopt, true},
      {"GET", kConfiguration, std::nullopt, true},
      {"POST", kConfiguration, text(configuration_body()), true},
      {"GET", kConfiguration + "/history", std::nullopt, true},
      {"GET", kConfiguration + "/revisions/12", std::nullopt, true},
      {"GET", kMemory + "/wipe", std::nullopt, true},
      {"POST", kMemory + "/wipe", text(memory_wipe_body()), true},
      {"GET", "/api/meetings/current", std::nullopt, true},
      {"POST", "/api/meetings", text(meeting_create_body()), true},
      {"GET", kMeetings, std::nullopt, true},
      {"POST", kMeetings + "/end", std::nullopt, true},
      {"POST", kMeetings + "/join", text(meeting_join_body()), true},
      {"PUT", kMeetings + "/hand", text(hand_body()), true},
      {"POST", kMeetings + "/leave", std::nullopt, true},
      {"PUT", kMeetings + "/floor", text(floor_body()), true},
      {"POST", kMeetings + "/invite", std::nullopt, true},
      {"POST", kMeetings + "/agents", text(agent_invite_body()), true},
      {"DELETE", kMeetings + "/participants/" + kUser, std::nullopt, true},
      {"DELETE", kMeetingAgent, std::nullopt, true},
      {"POST", kMeetings + "/media/join", std::nullopt, true},
      {"GET", kMeetingAgent + "/turn-scope", std::nullopt, true},
      {"POST", kMeetingAgent + "/start", std::nullopt, true},
      {"POST", kMeetingAgent + "/start-text", text(start_text_body()), true},
      {"PUT", kMeetingAgent + "/model", text(agent_model_body()), true},
      {"POST", kMeetingAgent + "/text-turns", text(text_turn_body()), true},
      {"GET", kMeetingAgent + "/text-turns/" + kUuid1, std::nullopt, true},
      {"POST", kMeetingAgent + "/text-turns/" + kUuid1 + "/cancel", text(text_turn_cancel_body()),
       true},
  };
  // The memory rows that exist in both forms.
  for (const std::string& base : {kMemory, kMemory + "/epochs/2147483647"}) {
    // The epoch form uses 2147483647, the largest epoch the Placeholders test accepts, where
    // 2147483648 is refused.
    cases.push_back({"GET", base, std::nullopt, true});
    cases.push_back({"POST", base, text(memory_query_body()), true});
    cases.push_back({"POST", base + "/import", text(memory_import_body()), true});
    cases.push_back({"GET", base + "/requests/" + kUuid, std::nullopt, true});
    cases.push_back({"GET", base + "/import/requests/" + kUuid, std::nullopt, true});
  }
  expect_cases(cases);
}

// Success carries the parsed body: spaces around the JSON still parse, and characterId reads back
// as ivra, while a request without a body succeeds with an empty inner optional.
TEST(AllowList, AcceptanceCarriesTheParsedBody) {
  const std::string body = " " + text(agent_profile_body()) + " ";
  auto with_body = validate_api_route(request("POST", "/api/agent-profiles", body));
  ASSERT_TRUE(with_body.has_value());
  ASSERT_TRUE(with_body->has_value());
  EXPECT_EQ(*(*with_body)->find("characterId")->as_string(), "ivra");
  auto without = validate_api_route(request("GET", "/api/models"));
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->has_value());
}

// Varies only the envelope around a valid GET /api/models. Request ids with version digit 0 or 9,
// variant c, braces, or a nil id with a trailing A are refused, while the nil and all-f ids pass
// in either letter case. Auth epoch 0 and schema versions other than 1 are refused, and the full
// 32-bit epoch passes.
TEST(AllowList, Envelope) {
  struct Case {
    std::uint8_t schema_version;
    std::string request_id;
    std::uint32_t auth_epoch;
    bool accepted;
  };
  const Case cases[] = {
      {1, "3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F", 1, true},  // any letter case
      {1, "00000000-0000-0000-0000-000000000000", 1, true},
      {1, "ffffffff-ffff-ffff-ffff-ffffffffffff", 4294967295u, true},
      {1, "3f2b8c1e-9d4a-0f6b-8e2c-1a7d5b9c0e3f", 1, false},  // version 0
      {1, "3f2b8c1e-9d4a-9f6b-8e2c-1a7d5b9c0e3f", 1, false},  // version 9
      {1, "3f2b8c1e-9d4a-4f6b-ce2c-1a7d5b9c0e3f", 1, false},  // variant c
      {1, "{3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f}", 1, false},
      {1, "00000000-0000-0000-0000-00000000000A", 1, false},
      {1, kUuid, 0, false},
      {0, kUuid, 1, false},
      {2, kUuid, 1, false},
  };
  // Each case starts from the same valid request, so only the three envelope fields can change the
  // verdict.
  for (const Case& c : cases) {
    ApiRequest r = request("GET", "/api/models");
    r.schema_version = c.schema_version;
    r.request_id = c.request_id;
    r.auth_epoch = c.auth_epoch;
    EXPECT_EQ(accepted(r), c.accepted) << c.request_id << " " << c.auth_epoch;
  }
}

// Each refusal breaks one rule: a query, fragment, percent escape, backslash, trailing or doubled
// slash, missing leading slash or extra segment. Methods match by exact upper-case text, and a
// known method is refused on a row that lists another.
TEST(AllowList, PathSyntaxMethodsAndSegments) {
  expect_cases({
      {"GET", "/api/models?x=1", std::nullopt, false},
      {"GET", "/api/models#top", std::nullopt, false},
      {"GET", "/api/mod%65ls", std::nullopt, false},
      {"GET", "/api/models\\", std::nullopt, false},
      {"GET", "/api/models/", std::nullopt, false},
      {"GET", "/api//models", std::nullopt, false},
      {"GET", "api/models", std::nullopt, false},
      {"GET", "/api/models/x", std::nullopt, false},
      {"get", "/api/models", std::nullopt, false},
      {"Get", "/api/models", std::nullopt, false},
      {"HEAD", "/api/models", std::nullopt, false},
      {"POST", "/api/models", std::nullopt, false},
      {"PUT", kMeetings + "/join", text(meeting_join_body()), false},
      {"DELETE", kMeetings, std::nullopt, false},
      {"PATCH", kMeetings + "/hand", text(hand_body()), false},
  });
}

// A body is allowed only where the row takes one and is required there, and the text null counts
// as present. Parsing needs exactly one complete JSON value: a truncated or empty body, a second
// value after it, or a leading byte-order mark is refused, but JSON white space around the value
// passes.
TEST(AllowList, BodiesOnlyWhereTheRowTakesOne) {
  expect_cases({
      {"GET", "/api/models", "{}", false},
      {"GET", "/api/models", "null", false},  // the text "null" is a body
      {"GET", kConfiguration, "{}", false},
      {"GET", kMemory, "{}", false},
      {"POST", kMeetings + "/end", "{}", false},
      {"POST", "/api/agent-profiles", std::nullopt, false},
      {"POST", "/api/agent-profiles", "null", false},
      {"POST", kConfiguration, std::nullopt, false},
      {"POST", kMemory, std::nullopt, false},
      {"PUT", kMeetings + "/floor", std::nullopt, false},
      {"POST", "/api/agent-profiles", "{", false},
      {"POST", "/api/agent-profiles", "", false},
      {"POST", "/api/agent-profiles", text(agent_profile_body()) + " {}", false},
      {"POST", "/api/agent-profiles", "\xEF\xBB\xBF" + text(agent_profile_body()), false},
      {"POST", "/api/agent-profiles", " \t\r\n" + text(agent_profile_body()) + "\n", true},
      // A body refused by its rule refuses the request.
      {"POST", "/api/agent-profiles", text(floor_body()), false},
  });
}

// Bounds of each placeholder: epochs are decimal without sign or leading zero from 0 to
// 2147483647, meeting ids are exactly twelve digits, and revisions run from 1 to 9007199254740991
// without leading zero. A user id in the agents slot, or an agent id in the participants slot, is
// refused.
TEST(AllowList, Placeholders) {
  // Two hex letters in upper case are enough to refuse this agent id in every route that holds
  // one.
  const std::string upper_agent = "/api/agents/agent_0123456789ABCDEF0123456789abcdef";
  expect_cases({
      {"GET", kMemory + "/epochs/0", std::nullopt, true},
      {"GET", kMemory + "/epochs/2147483647", std::nullopt, true},
      {"GET", kMemory + "/epochs/07", std::nullopt, false},
      {"GET", kMemory + "/epochs/+7", std::nullopt, false},
      {"GET", kMemory + "/epochs/-1", std::nullopt, false},
      {"GET", kMemory + "/epochs/2147483648", std::nullopt, false},
      {"GET", kMemory + "/epochs/", std::nullopt, false},
      {"GET", kMemory + "/epochs", std::nullopt, false},
      {"GET", "/api/meetings/000000000001", std::nullopt, true},
      {"GET", "/api/meetings/01234567890", std::nullopt, false},
      {"GET", "/api/meetings/0123456789012", std::nullopt, false},
      {"GET", "/api/meetings/01234567890a", std::nullopt, false},
      {"GET", kConfiguration + "/revisions/9007199254740991", std::nullopt, true},
      {"GET", kConfiguration + "/revisions/1", std::nullopt, true},
      {"GET", kConfiguration + "/revisions/0", std::nullopt, false},
      {"GET", kConfiguration + "/revisions/01", std::nullopt, false},
      {"GET", kConfiguration + "/revisions/9007199254740992", std::nullopt, false},
      {"GET", kAgents + "/configuration/gpt-realtime-2", std::nullopt, false},
      {"GET", kAgents + "/configuration/doubao-realtime", std::nullopt, true},
      {"GET", kAgents + "/configuration/gpt-realtime-2.1", std::nullopt, true},
      {"GET", upper_agent + "/direct-sessions/" + kUuid, std::nullopt, false},
      {"GET", upper_agent + "/memory-debug", std::nullopt, false},
      {"GET", upper_agent + "/configuration/" + kModel, std::nullopt, false},
      {"DELETE", kMeetings + "/participants/" + kAgent, std::nullopt, false},
      {"DELETE", kMeetings + "/agents/" + kUser, std::nullopt, false},
      // {session} and {turn} are canonical; {memreq} also version 4.
      {"GET", kAgents + "/direct-sessions/3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F", std::nullopt,
       false},
      {"GET", kAgents + "/direct-sessions/00000000-0000-0000-0000-000000000000", std::nullopt,
       false},
      {"GET", kMeetingAgent + "/text-turns/" + kUuid + "x", std::nullopt, false},
      {"GET", kMemory + "/requests/" + kUuid1, std::nullopt, false},
      {"GET", kMemory + "/import/requests/" + kUuid1, std::nullopt, false},
  });
}

// Paths that share the memory or configuration prefix are decided by their own row only. Wipe
// takes no epoch, trailing slashes and repeated epochs are refused, and each method and body is
// checked against that row.
TEST(AllowList, MemoryAndConfigurationPathsAreDecidedByTheirOwnRows) {
  expect_cases({
      // The wipe rows exist only without an epoch.
      {"POST", kMemory + "/epochs/3/wipe", text(memory_wipe_body()), false},
      {"GET", kMemory + "/epochs/3/wipe", std::nullopt, false},
      {"GET", kMemory + "/", std::nullopt, false},
      {"GET", kMemory + "/epochs/3/epochs/3", std::nullopt, false},
      {"DELETE", kMemory, std::nullopt, false},
      {"GET", kMemory + "/import", std::nullopt, false},
      {"POST", kMemory + "/requests/" + kUuid, "{}", false},
      // A body meant for another memory row is refused by this row's rule.
      {"POST", kMemory, text(memory_import_body()), false},
      {"POST", kMemory + "/import", text(memory_query_body()), false},
      // History and revisions take GET alone.
      {"POST", kConfiguration + "/history", text(configuration_body()), false},
      {"POST", kConfiguration + "/history", std::nullopt, false},
      {"POST", kConfiguration + "/revisions/3", std::nullopt, false},
      {"PUT", kConfiguration, text(configuration_body()), false},
      {"DELETE", kConfiguration, std::nullopt, false},
      {"GET", kConfiguration + "/history/", std::nullopt, false},
      {"GET", kConfiguration + "/revisions", std::nullopt, false},
  });
}

// A valid body padded with white space to exactly `bytes`.
std::string padded(const Json& body, std::size_t bytes) {
  // Requires bytes to be at least the compact length of body, since the difference sizes the
  // padding. Trailing spaces are JSON white space, so the padded text parses to the same value.
  std::string t = text(body);
  return t + std::string(bytes - t.size(), ' ');
}

// For each row, a body padded to exactly the limit passes and one byte more is refused, so each
// case pins both sides of that row's limit.
TEST(AllowList, BodySizeLimitsByMethodAndPath) {
  struct Case {
    std::string method;
    std::string path;
    Json body;
    std::size_t limit;
  };
  const std::vector<Case> cases = {
      {"POST", kMemory, memory_query_body(), 8192},
      {"POST", kMemory + "/epochs/4", memory_query_body(), 8192},
      {"POST", kMemory + "/wipe", memory_wipe_body(), 8192},
      {"POST", kConfiguration, configuration_body(), 16384},
      {"POST", kMeetingAgent + "/text-turns", text_turn_body(), 8192},
      {"POST", kMeetingAgent + "/start-text", start_text_body(), 1024},
      {"POST", kMeetingAgent + "/text-turns/" + kUuid1 + "/cancel", text_turn_cancel_body(), 1024},
      {"POST", "/api/agent-profiles", agent_profile_body(), 2048},
      {"POST", kMeetings + "/join", meeting_join_body(), 2048},
      // A PUT body is held to 2048 bytes whatever its path.
      {"PUT", kMeetings + "/hand", hand_body(), 2048},
      {"PUT", kMeetingAgent + "/model", agent_model_body(), 2048},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(accepted(request(c.method, c.path, padded(c.body, c.limit)))) << c.path;
    EXPECT_FALSE(accepted(request(c.method, c.path, padded(c.body, c.limit + 1)))) << c.path;
  }
  // The memory import limit: a valid body of exactly 48000 bytes passes in both forms; one byte
  // more is refused although it would write back within the limit.
  for (const std::string& path : {kMemory + "/import", kMemory + "/epochs/0/import"}) {
    // Built from 100 messages; the ASSERT catches the builder coming out short of 48000 bytes.
    const std::string body = import_body_of_size(48000, 100);
    ASSERT_EQ(body.size(), 48000u);
    EXPECT_TRUE(accepted(request("POST", path, body))) << path;
    EXPECT_FALSE(accepted(request("POST", path, body + " "))) << path;
    const std::string small = text(memory_import_body());
    EXPECT_FALSE(accepted(request("POST", path, small + std::string(48001 - small.size(), ' '))));
  }
}

TEST(AllowList, RepeatedKeysAreRefusedAtAnyDepth) {
  // The body is forwarded as written: a service that keeps the first of two equal keys would see
  // another character, or a user's message with a completion time.
  const std::string profile =
      R"({"requestId":")" + kUuid + R"(","characterId":"other","characterId":"ivra"})";
  EXPECT_FALSE(accepted(request("POST", "/api/agent-profiles", profile)));
  const std::string answer =
      R"({"role":"assistant","content":"x","completed_at":"2024-05-01T10:00:00Z"})";
  const std::string repeated =
      R"({"role":"user","role":"assistant","content":"x","completed_at":"2024-05-01T10:00:00Z"})";
  // The same message without the repeated role passes, so the refusal below comes from the
  // repeated key alone.
  EXPECT_TRUE(accepted(request("POST", kMemory + "/import", R"({"messages":[)" + answer + "]}")));
  EXPECT_FALSE(
      accepted(request("POST", kMemory + "/import", R"({"messages":[)" + repeated + "]}")));
}

TEST(AllowList, DeepNestingWithinTheSizeLimitIsRefused) {
  // 23993 levels in exactly 48000 bytes; nothing that deep is read, written back or destroyed
  // level by level on the caller's stack.
  const std::size_t levels = 23993;
  // Worked size: {"messages": is 12 bytes, the brackets are 2 × 23993 = 47986 and the closing
  // brace is 1, giving 47999. One space pads it to 48000, so the body is within the size limit and
  // is refused for its depth.
  std::string body = R"({"messages":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  body += std::string(48000 - body.size(), ' ');
  ASSERT_EQ(body.size(), 48000u);
  EXPECT_FALSE(accepted(request("POST", kMemory + "/import", body)));
  // The epoch form of the import row applies the same depth refusal.
  EXPECT_FALSE(accepted(request("POST", kMemory + "/epochs/1/import", body)));
}

// configuration_route_model yields the model segment only for the plain, history and revisions
// forms with a valid agent id and revision. Any other tail, an upper-case model, a short agent id,
// a wrong collection name or a missing leading slash gives nothing.
TEST(ConfigurationRouteModel, TheThreeFormsAndNothingElse) {
  struct Case {
    std::string path;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {kConfiguration, kModel},
      {kConfiguration + "/history", kModel},
      {kConfiguration + "/revisions/9007199254740991", kModel},
      {kAgents + "/configuration/doubao-realtime", "doubao-realtime"},
      {kConfiguration + "/", std::nullopt},
      {kConfiguration + "/revisions", std::nullopt},
      {kConfiguration + "/revisions/0", std::nullopt},
      {kConfiguration + "/revisions/01", std::nullopt},
      {kConfiguration + "/revisions/9007199254740992", std::nullopt},
      {kConfiguration + "/history/x", std::nullopt},
      {kConfiguration + "/other", std::nullopt},
      {kAgents + "/configuration", std::nullopt},
      {kAgents + "/configuration/GPT-realtime-2.1", std::nullopt},
      {"/api/agents/agent_0123/configuration/" + kModel, std::nullopt},
      {"/api/agent/" + kAgent + "/configuration/" + kModel, std::nullopt},
      {"api/agents/" + kAgent + "/configuration/" + kModel, std::nullopt},
  };
  for (const Case& c : cases) {
    auto model = configuration_route_model(c.path);
    // The model is copied into std::string so it compares with the expected
    // std::optional<std::string>.
    EXPECT_EQ(model ? std::optional<std::string>(std::string(*model)) : std::nullopt, c.model)
        << c.path;
  }
}

}  // namespace
