// The direct-session registry on a hand-driven clock (which answers are recorded, how records
// leave, the device link's check), and the search for the voice session a device may play over
// voice sessions built directly.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/auth/auth_state.h"
#include "api/device_media/device_media.h"
#include "api/device_media/device_media_grant.h"
#include "api/voice_events/voice_events_client.h"
#include "common/clock.h"
#include "common/json_reader.h"
#include "kit/watch.h"
#include "neighbour_test_support.h"

namespace {

using namespace std::chrono_literals;
using client::api::DeviceMedia;
using client::api::device_media_session;
using client::api::forget_direct_session;
using client::api::record_direct_session;
using neighbour_test::poison;
namespace voice = client::voice_events;

const std::string kAgent = "agent_0123456789abcdef0123456789abcdef";
// kStart is the path of the opening POST. Each session's own path appends its id, as session_path
// does.
const std::string kStart = "/api/agents/" + kAgent + "/direct-sessions";
const std::string kModel = "gpt-realtime-2.1";

// The n-th session id.
std::string session_id(int n) {
  char buf[40];
  // %012d zero-pads n to twelve digits, so n = 7 gives "…-000000000007". The 24 fixed characters
  // plus 12 digits make a 36-character id, which fits `buf` with its NUL.
  std::snprintf(buf, sizeof buf, "5d7e9f10-2a3b-4c5d-8e6f-%012d", n);
  return buf;
}

std::string session_path(int n) {
  return kStart + "/" + session_id(n);
}

// The service's answer for session n as JSON text, with members replaced or removed (null).
std::string answer_text(int n, const nlohmann::json& changes = nlohmann::json::object()) {
  // The defaults form an answer that must be recorded: active, voice out, audio in, 60000 ms left,
  // and an eventsUrl under the session's own path.
  nlohmann::json answer = {{"sessionId", session_id(n)},
                           {"state", "active"},
                           {"outputMode", "voice"},
                           {"inputMode", "audio"},
                           {"modelId", kModel},
                           {"connection", {{"eventsUrl", session_path(n) + "/events"}}},
                           {"remainingMs", 60000}};
  // A null value deletes the member. For example, {"remainingMs", nullptr} yields an answer with
  // no remainingMs.
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      answer.erase(key);
    } else {
      answer[key] = value;
    }
  }
  return answer.dump();
}

common::JsonValue parsed(const std::string& text) {
  // Service answers are parsed in service_answer mode. A parse failure fails the test but still
  // returns an empty value, so the call under test runs anyway.
  auto value = common::parse_json(text, common::JsonMode::service_answer);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : common::JsonValue();
}

// Turns any Expected into "ok" or its error's code text, so outcomes compare as strings.
std::string code_of(const auto& expected) {
  return expected ? std::string("ok") : std::string(expected.error().text());
}

// ManualClock moves only on advance, so expiry boundaries can be hit to the millisecond.
class DirectSessions : public ::testing::Test {
 protected:
  // An answer to the opening POST, accepted at `started` (now by default).
  void book(const std::string& text, std::uint32_t epoch = 1,
            std::optional<common::MonotonicClock::time_point> started = std::nullopt) {
    // `started` lets a test book an answer accepted before now, to show that expiry counts from
    // acceptance.
    record_direct_session(media, epoch, kStart, parsed(text), started.value_or(clock.now()));
  }
  // The plain answer opening session n.
  void open(int n, std::uint32_t epoch = 1) { book(answer_text(n), epoch); }

  std::string check(int n, std::uint32_t epoch = 1, const std::string& model = kModel) {
    return code_of(device_media_session(media, epoch, kAgent, session_id(n), model));
  }

  // Counts every record held, including expired ones not yet purged.
  std::size_t held() { return media.sessions().lock()->size(); }

  common::ManualClock clock;
  DeviceMedia media{clock};
};

TEST(DirectSessionPath, SixSegmentsWithTheirFixedNames) {
  struct Case {
    std::string path;
    bool parses;
  };
  // The path splits on '/' into six segments: an empty one, "api", "agents", agent id,
  // "direct-sessions", session id. The fixed names are case-sensitive, empty ids still parse, and
  // a trailing slash makes a seventh segment.
  const Case cases[] = {
      {"/api/agents/a/direct-sessions/s", true},
      {session_path(1), true},
      {"/api/agents//direct-sessions/", true},  // shapes are the allow-list's business
      {"/api/agents/a/direct-sessions", false},
      {"/api/agents/a/direct-sessions/s/close", false},
      {"/api/agents/a/direct-sessions/s/", false},
      {"api/agents/a/direct-sessions/s/x", false},  // six segments, the first not empty
      {"/api/agent/a/direct-sessions/s", false},
      {"/api/agents/a/direct-session/s", false},
      {"/API/agents/a/direct-sessions/s", false},
  };
  for (const Case& c : cases) {
    const auto parsed_path = client::api::parse_direct_session_path(c.path);
    EXPECT_EQ(parsed_path.has_value(), c.parses) << c.path;
  }
  const auto split = client::api::parse_direct_session_path("/api/agents/a/direct-sessions/s");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->agent_id, "a");
  EXPECT_EQ(split->session_id, "s");
  // The first segment is not looked at.
  EXPECT_TRUE(client::api::parse_direct_session_path("x/api/agents/a/direct-sessions/s"));
}

TEST_F(DirectSessions, OnlyAValidAnswerForItsOwnSessionIsRecorded) {
  struct Case {
    std::string name;
    std::string answer;
    bool recorded;
  };
  // Together the cases fix the accepted ranges: remainingMs must be a whole number from 1 to
  // 3900000, and modelId must be 1 to 128 bytes.
  const std::string other_events = session_path(2) + "/events";
  const Case cases[] = {
      {"the double's answer", answer_text(1), true},
      {"remainingMs 3900000", answer_text(1, {{"remainingMs", 3900000}}), true},
      {"remainingMs 1", answer_text(1, {{"remainingMs", 1}}), true},
      {"remainingMs 0", answer_text(1, {{"remainingMs", 0}}), false},
      {"remainingMs 3900001", answer_text(1, {{"remainingMs", 3900001}}), false},
      {"remainingMs -5", answer_text(1, {{"remainingMs", -5}}), false},
      {"remainingMs 1.5", answer_text(1, {{"remainingMs", 1.5}}), false},
      {"remainingMs as a string", answer_text(1, {{"remainingMs", "x"}}), false},
      {"remainingMs missing", answer_text(1, {{"remainingMs", nullptr}}), false},
      {"eventsUrl without /events", answer_text(1, {{"connection", {{"eventsUrl", session_path(1)}}}}),
       false},
      {"eventsUrl of another session", answer_text(1, {{"connection", {{"eventsUrl", other_events}}}}),
       false},
      {"eventsUrl outside connection",
       answer_text(1, {{"connection", nlohmann::json::object()},
                       {"eventsUrl", session_path(1) + "/events"}}),
       false},
      {"state closed", answer_text(1, {{"state", "closed"}}), false},
      {"outputMode text", answer_text(1, {{"outputMode", "text"}}), false},
      {"inputMode video", answer_text(1, {{"inputMode", "video"}}), false},
      {"modelId empty", answer_text(1, {{"modelId", ""}}), false},
      {"modelId of 128 bytes", answer_text(1, {{"modelId", std::string(128, 'm')}}), true},
      {"modelId of 129 bytes", answer_text(1, {{"modelId", std::string(129, 'm')}}), false},
      {"no sessionId", answer_text(1, {{"sessionId", nullptr}}), false},
      {"not an object", "[1]", false},
  };
  for (const Case& c : cases) {
    // A fresh registry per case keeps one case's record from deciding another's lookup.
    DeviceMedia fresh{clock};
    const common::JsonValue answer = parsed(c.answer);
    record_direct_session(fresh, 1, kStart, answer, clock.now());
    // The lookup uses the answer's own modelId, so the model cases test recording rather than a
    // model mismatch. kModel is used when the member is missing or not a string.
    const common::JsonValue* model = answer.find("modelId");
    const std::string model_id =
        model != nullptr && model->as_string() != nullptr ? *model->as_string() : kModel;
    EXPECT_EQ(code_of(device_media_session(fresh, 1, kAgent, session_id(1), model_id)),
              c.recorded ? "ok" : "tessary_media_permission_denied")
        << c.name;
  }
  // 1.0 is no integer as written.
  DeviceMedia fresh{clock};
  std::string written = answer_text(1);
  // The dumped text is edited directly so the answer literally reads 1.0, a whole value written
  // with a fraction.
  written.replace(written.find("60000"), 5, "1.0");
  record_direct_session(fresh, 1, kStart, parsed(written), clock.now());
  EXPECT_EQ(fresh.sessions().lock()->size(), 0u);
}

TEST_F(DirectSessions, TheRecordCarriesTheAnswerAndItsExpiryFromTheAcceptance) {
  // The answer is booked 2 s after its acceptance time, and the expiry must be acceptance + 5 s.
  // inputMode "text" must clear microphone_allowed, and a different model or agent is refused.
  const auto accepted = clock.now();
  clock.advance(2s);
  book(answer_text(1, {{"inputMode", "text"}, {"remainingMs", 5000}}), 1, accepted);
  auto record = device_media_session(media, 1, kAgent, session_id(1), kModel);
  ASSERT_TRUE(record);
  EXPECT_FALSE((*record)->microphone_allowed);
  EXPECT_EQ((*record)->expiry, accepted + 5s);
  EXPECT_EQ(check(1, 1, "gpt-realtime-2.1-mini"), "tessary_media_permission_denied");
  EXPECT_EQ(code_of(device_media_session(media, 1, "agent_x", session_id(1), kModel)),
            "tessary_media_permission_denied");

  // An expiry already behind when the answer is booked is not recorded.
  book(answer_text(2, {{"remainingMs", 1000}}), 1, clock.now() - 1s);
  EXPECT_EQ(check(2), "tessary_media_permission_denied");
  EXPECT_EQ(held(), 1u);

  // A path that is no session path, even with a session id in the answer, books nothing.
  record_direct_session(media, 1, "/api/models", parsed(answer_text(3)), clock.now());
  // This path is session "x"'s own path, while the answer names session 3, so nothing is booked.
  record_direct_session(media, 1, kStart + "/x", parsed(answer_text(3)), clock.now());
  EXPECT_EQ(held(), 1u);
}

TEST_F(DirectSessions, ALaterAnswerForTheSessionPathRemovesKeepsOrReplaces) {
  book(answer_text(1, {{"remainingMs", 1000}}));
  auto first = device_media_session(media, 1, kAgent, session_id(1), kModel);
  ASSERT_TRUE(first);

  // The same terms half-way: the record and its first expiry stay.
  clock.advance(500ms);
  // A later answer on the session's own path with the same terms keeps the same record: the
  // pointer is unchanged and the 1000 ms expiry stands despite this answer's 60000 ms.
  record_direct_session(media, 1, session_path(1), parsed(answer_text(1)), clock.now());
  auto same = device_media_session(media, 1, kAgent, session_id(1), kModel);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *first);
  clock.advance(500ms);
  EXPECT_EQ(check(1), "tessary_media_permission_denied");  // expired at the first expiry

  // Another input mode replaces the record, and the old one's holders see it leave.
  open(2);
  auto audio = device_media_session(media, 1, kAgent, session_id(2), kModel);
  ASSERT_TRUE(audio);
  // A different input mode swaps in a new record. The old record's `active` drops, which holders
  // of the earlier pointer can observe.
  record_direct_session(media, 1, session_path(2),
                        parsed(answer_text(2, {{"inputMode", "text"}})), clock.now());
  auto text = device_media_session(media, 1, kAgent, session_id(2), kModel);
  ASSERT_TRUE(text);
  EXPECT_FALSE((*audio)->active);
  EXPECT_FALSE((*text)->microphone_allowed);

  // A GET answering "closed" removes it.
  record_direct_session(media, 1, session_path(2),
                        parsed(answer_text(2, {{"state", "closed"}})), clock.now());
  EXPECT_EQ(check(2), "tessary_media_permission_denied");
  EXPECT_FALSE((*text)->active);
}

TEST_F(DirectSessions, ANewEpochIsRefusedAtOnceAndPurgedByTheNextRecord) {
  open(1);
  open(2);
  auto old = device_media_session(media, 1, kAgent, session_id(1), kModel);
  ASSERT_TRUE(old);
  // A lookup in epoch 2 is refused while both epoch-1 records are still held. Recording the first
  // epoch-2 answer then purges both of them.
  EXPECT_EQ(check(1, 2), "tessary_media_permission_denied");
  EXPECT_EQ(held(), 2u);
  open(3, 2);
  EXPECT_EQ(held(), 1u);
  EXPECT_FALSE((*old)->active);
  EXPECT_EQ(check(3, 2), "ok");
  EXPECT_EQ(check(1, 1), "tessary_media_permission_denied");
}

TEST_F(DirectSessions, SixAreKeptAndASeventhOnlyOnceOneIsClosed) {
  // Six records fill the registry. A seventh is dropped rather than evicting one, and it succeeds
  // only after session 3 is forgotten through its "/close" path.
  for (int n = 1; n <= 6; ++n) {
    open(n);
  }
  open(7);
  EXPECT_EQ(check(7), "tessary_media_permission_denied");
  EXPECT_EQ(held(), 6u);
  forget_direct_session(media, 1, session_path(3) + "/close");
  EXPECT_EQ(check(3), "tessary_media_permission_denied");
  open(7);
  EXPECT_EQ(check(7), "ok");
  // A path that is no session path, and another epoch's key, forget nothing.
  forget_direct_session(media, 1, kStart + "/close");
  forget_direct_session(media, 2, session_path(1));
  EXPECT_EQ(held(), 6u);
  // The bare session path forgets as well, so both the session path and its "/close" form remove a
  // record.
  forget_direct_session(media, 1, session_path(1));
  EXPECT_EQ(held(), 5u);
}

TEST_F(DirectSessions, AnExpiredRecordIsRefusedBeforeAnyPurge) {
  book(answer_text(1, {{"remainingMs", 1000}}));
  // The expiry is acceptance + 1000 ms: the lookup at 999 ms passes and the one at exactly 1000 ms
  // is refused. The record stays until the next recording purges it, so held is 1 before and after
  // open(2).
  clock.advance(999ms);
  EXPECT_EQ(check(1), "ok");
  clock.advance(1ms);
  EXPECT_EQ(check(1), "tessary_media_permission_denied");
  EXPECT_EQ(held(), 1u);
  open(2);  // the next record purges it
  EXPECT_EQ(held(), 1u);
}

TEST_F(DirectSessions, APoisonedLockIsUnavailableAndRecordsNothing) {
  // With the registry's lock poisoned, lookups report unavailable rather than denied, and a
  // recording writes nothing.
  poison(media.sessions());
  EXPECT_EQ(check(1), "tessary_media_unavailable");
  open(1);
  EXPECT_EQ(check(1), "tessary_media_unavailable");
  EXPECT_TRUE(media.sessions().lock().value_even_if_poisoned().empty());
}

// ---- authorize_device_media ----

class DeviceMediaGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = client::auth::new_auth_state();
    ASSERT_TRUE(built);
    state = *built;
    // One rotation makes the current epoch 1, the epoch add() registers sessions under by default.
    ASSERT_TRUE(client::auth::rotate_auth_epoch(*state));
    voice_client = std::make_shared<voice::VoiceEventsClient>("wss://127.0.0.1:1", state);
  }

  // A ready direct voice session n of epoch 1, registered; answering response "r1".
  std::shared_ptr<voice::VoiceSession> add(int n, std::uint32_t epoch = 1) {
    voice::VoiceEventsOpenRequest request;
    request.schema_version = 1;
    // The request id ends in n, so n = 1 gives "…000000000001".
    request.request_id = "3f2b8c1e-9d4a-4f6b-8e2c-00000000000" + std::to_string(n);
    request.auth_epoch = epoch;
    request.session_id = session_id(n);
    request.model_id = kModel;
    request.agent_user_id = kAgent;
    auto session = std::make_shared<voice::VoiceSession>(
        request, kit::make_watch(false).first,
        voice::make_voice_session_channels(neighbour_test::idle_executor()).first);
    // The ready phase and active response "r1" make the default session qualify.
    session->connect_phase = voice::kConnectPhaseReady;
    session->response_state->lock()->active_response_id = "r1";
    voice_client->sessions().lock()->emplace(voice::VoiceSessionKey{epoch, request.request_id},
                                             session);
    return session;
  }

  std::string authorize(std::optional<std::string> response_id = std::nullopt,
                        bool microphone = false) {
    return code_of(client::api::authorize_device_media(voice_client, response_id, microphone));
  }

  std::shared_ptr<client::auth::AuthState> state;
  std::shared_ptr<voice::VoiceEventsClient> voice_client;
};

TEST_F(DeviceMediaGrants, TheOneReadyDirectSessionIsGranted) {
  auto session = add(1);
  auto grant = client::api::authorize_device_media(voice_client, "r1", true);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->agent_id, kAgent);
  EXPECT_EQ(grant->session_id, session_id(1));
  EXPECT_EQ(grant->model_id, kModel);
  EXPECT_EQ(grant->auth_epoch, 1u);
  // The grant shares the session's response state object rather than a separate one, as the
  // pointer equality shows.
  EXPECT_EQ(grant->response_state, session->response_state);
  ASSERT_TRUE(grant->holder);
  EXPECT_EQ(grant->holder->session(), session);
  EXPECT_EQ(grant->holder->client(), voice_client);
  EXPECT_TRUE(grant->holder->microphone());
  // Checks added by later users all have to hold.
  EXPECT_TRUE(grant->holder->holds());
  bool live = true;
  grant->holder->add_check([&] { return live; });
  EXPECT_TRUE(grant->holder->holds());
  live = false;
  EXPECT_FALSE(grant->holder->holds());
}

// The holder's media probe: strict when the microphone was asked for, so a session ended by the
// page still plays its answer but no longer takes the microphone; a sign-in change ends both.
TEST_F(DeviceMediaGrants, HolderHoldsWhileItsProbeDoes) {
  auto session = add(1);
  auto audio = client::api::authorize_device_media(voice_client, std::nullopt, false);
  auto microphone = client::api::authorize_device_media(voice_client, std::nullopt, true);
  ASSERT_TRUE(audio);
  ASSERT_TRUE(microphone);
  EXPECT_TRUE(audio->holder->holds());
  EXPECT_TRUE(microphone->holder->holds());
  // Only the microphone holder stops holding once the session is ended as closed. The epoch
  // rotation below ends the audio-only holder too.
  session->state.lock()->terminal_code = voice::kVoiceEventsClosed;
  EXPECT_TRUE(audio->holder->holds());
  EXPECT_FALSE(microphone->holder->holds());
  ASSERT_TRUE(client::auth::rotate_auth_epoch(*state));
  EXPECT_FALSE(audio->holder->holds());
}

TEST_F(DeviceMediaGrants, EachReasonPassesTheSessionOver) {
  using Change = void (*)(voice::VoiceSession&);
  struct Case {
    std::string name;
    Change change;
    std::optional<std::string> response_id;
    bool microphone;
    bool granted;
  };
  // Each case changes one session in an otherwise empty registry. Only a direct session in the
  // ready phase with a model id qualifies. Ending as closed still allows audio but not the
  // microphone, and any other ending refuses both. An asked response id must be the active one and
  // not flagged, while the flag is ignored when no id is asked.
  const Case cases[] = {
      {"ready", [](voice::VoiceSession&) {}, std::nullopt, true, true},
      {"opened for a meeting",
       [](voice::VoiceSession& s) {
         s.direct = false;
         s.open_request.meeting_number = "012345678901";
       },
       std::nullopt, false, false},
      {"closed", [](voice::VoiceSession& s) { s.closed.send(true); }, std::nullopt, false, false},
      {"not in phase 4", [](voice::VoiceSession& s) { s.connect_phase = 3; }, std::nullopt, false,
       false},
      {"ended closed, no microphone",
       [](voice::VoiceSession& s) { s.state.lock()->terminal_code = voice::kVoiceEventsClosed; },
       std::nullopt, false, true},
      {"ended closed, microphone",
       [](voice::VoiceSession& s) { s.state.lock()->terminal_code = voice::kVoiceEventsClosed; },
       std::nullopt, true, false},
      {"ended otherwise, no microphone",
       [](voice::VoiceSession& s) {
         s.state.lock()->terminal_code = common::Code("voice_events_timeout");
       },
       std::nullopt, false, false},
      {"the response being delivered", [](voice::VoiceSession&) {}, "r1", false, true},
      {"another response", [](voice::VoiceSession&) {}, "r2", false, false},
      {"the response flagged", [](voice::VoiceSession& s) { s.response_state->lock()->failed = true; },
       "r1", false, false},
      {"no response being delivered",
       [](voice::VoiceSession& s) { s.response_state->lock()->active_response_id.reset(); }, "r1",
       false, false},
      {"a flag without a response id asked",
       [](voice::VoiceSession& s) { s.response_state->lock()->failed = true; }, std::nullopt, false,
       true},
      {"no model id", [](voice::VoiceSession& s) { s.open_request.model_id.reset(); },
       std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    voice_client->sessions().lock()->clear();
    c.change(*add(1));
    EXPECT_EQ(authorize(c.response_id, c.microphone),
              c.granted ? "ok" : "tessary_media_permission_denied")
        << c.name;
  }
}

TEST_F(DeviceMediaGrants, AnOldEpochOrTwoCandidatesAreRefused) {
  add(1);
  auto second = add(2);
  // Two qualifying sessions with no response id asked is ambiguous and is denied. Asking for "r2"
  // leaves only the second session qualifying.
  EXPECT_EQ(authorize(), "tessary_media_permission_denied");
  // Only one of them delivers the response asked about.
  second->response_state->lock()->active_response_id = "r2";
  EXPECT_EQ(authorize("r2"), "ok");

  ASSERT_TRUE(client::auth::rotate_auth_epoch(*state));
  // After rotation the epoch-1 sessions no longer count, while a session registered under epoch 2
  // is granted.
  EXPECT_EQ(authorize("r2"), "tessary_media_permission_denied");
  voice_client->sessions().lock()->clear();
  add(3, 2);
  EXPECT_EQ(authorize(), "ok");
}

TEST_F(DeviceMediaGrants, PoisonedLocks) {
  // A session whose response state is poisoned is only passed over.
  auto first = add(1);
  add(2);
  poison(*first->response_state);
  // With "r1" asked, the session whose response state is poisoned is skipped, leaving session 2
  // alone. With no id asked, both count as candidates, so the request is denied.
  EXPECT_EQ(authorize("r1"), "ok");
  EXPECT_EQ(authorize(), "tessary_media_permission_denied");  // without a response id both qualify

  // A poisoned session lock ends the whole search, a qualifying session beside it or not.
  voice_client->sessions().lock()->clear();
  // A poisoned session state lock denies the request even though session 2 beside it qualifies.
  poison(add(1)->state);
  add(2);
  EXPECT_EQ(authorize(), "tessary_media_permission_denied");

  voice_client->sessions().lock()->clear();
  add(1);
  // A poisoned registry lock denies the request outright.
  poison(voice_client->sessions());
  EXPECT_EQ(authorize(), "tessary_media_permission_denied");
}

}  // namespace
