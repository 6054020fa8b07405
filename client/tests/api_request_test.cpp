// The service API command against the service double over TLS on 127.0.0.1, signed in through
// the double's sign-in routes and the sign-in state's install step: the answer's text, refusals
// that send nothing, the registry's limits, cancellation, a sign-out and the deadline while the
// double holds the answer, the direct sessions booked and forgotten, and the closes a quitting
// client still sends. Then the same steps with the call replaced, to decide how the call and the
// request's signals meet.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/auth/auth_request.h"
#include "api/auth/auth_state.h"
#include "api/business/api_request.h"
#include "api/business/open_direct_sessions.h"
#include "api/business/quit_close.h"
#include "api/business/service_api_client.h"
#include "api/native_services.h"
#include "api/device_media/device_media.h"
#include "api_route_test_support.h"
#include "common/clock.h"
#include "common/sanitizer_slowdown.h"
#include "double_sign_in.h"
#include "kit/time.h"
#include "neighbour_test_support.h"
#include "network_test_support.h"
#include "service_double.h"
#include "temp_folder.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;
using client::api::ApiRequest;
using client::api::ApiResult;
using network_test::run;
using test_support::ServiceDouble;

const std::string kAgent = "agent_0123456789abcdef0123456789abcdef";
const std::string kStart = "/api/agents/" + kAgent + "/direct-sessions";
const std::string kSession = "5d7e9f10-2a3b-4c5d-8e6f-000000000001";
const std::string kSessionPath = kStart + "/" + kSession;
const std::string kClose = kSessionPath + "/close";
const std::string kModel = "gpt-realtime-2.1";
// A valid start body: audio in, voice out, kModel.
const std::string kOpenBody = api_route_test::text(api_route_test::direct_session_open_body());

// The deadline or quit limit that a silent or holding service runs out in the cases of one. It
// also bounds the new connection each exchange makes first, so it leaves a loaded machine several
// seconds for that (a sanitizer build more); and it stays well under the patience that guards each
// call, so that a limit that is not kept still shows as a call that never ends.
constexpr std::chrono::milliseconds kSilenceLimit = std::min<std::chrono::milliseconds>(
    5000ms * common::kSanitizerSlowdown, test_support::kPatience / 2);

// The n-th request id.
std::string request_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "6f1c2b3a-4d5e-4f60-8a7b-%012d", n);
  return buf;
}

std::string outcome(const ApiResult& result) {
  if (!result) {
    return "error: " + std::string(result.error().text());
  }
  auto written = client::api::serialize_api_response(*result);
  return written ? *written : "unwritable";
}

// The service's record of kSession, as the double's own opening answer would write it.
std::string session_record() {
  return R"({"sessionId":")" + kSession +
         R"(","state":"active","outputMode":"voice","inputMode":"audio","modelId":")" + kModel +
         R"(","connection":{"eventsUrl":")" + kSessionPath +
         R"(/events"},"remainingMs":3600000})";
}

nlohmann::json json_answer(int status, const std::string& body) {
  return {{"status", status},
          {"headers", ServiceDouble::header_lines({{"Content-Type", "application/json"}})},
          {"body", body}};
}

// The answer, sent once the test releases `hold`.
nlohmann::json held(nlohmann::json answer, const std::string& hold) {
  answer["hold"] = hold;
  return answer;
}

// The sign-in state and the service API client over one hand-driven clock; the session is
// installed by the caller.
class SignedIn : public ::testing::Test {
 protected:
  void build() {
    auto built = client::auth::new_auth_state(config_);
    ASSERT_TRUE(built);
    state_ = *built;
    auto epoch = client::auth::rotate_auth_epoch(*state_);
    ASSERT_TRUE(epoch);
    epoch_ = *epoch;
    api_ = client::api::new_service_api_client(state_, config_, clock_);
  }

  ApiRequest request(const std::string& method, const std::string& path, int n = 1,
                     std::optional<std::string> body = std::nullopt) {
    return ApiRequest{1, request_id(n), epoch_, method, path, std::move(body)};
  }

  std::string check_session() {
    auto found = client::api::device_media_session(api_->device_media(), epoch_, kAgent, kSession,
                                                   kModel);
    return found ? "recorded" : std::string(found.error().text());
  }

  std::size_t registered() { return api_->requests().lock()->size(); }

  std::string cancel(int n) {
    auto cancelled =
        client::api::api_cancel_body(*api_, client::api::ApiCancel{request_id(n), epoch_});
    return cancelled ? "null" : std::string(cancelled.error().text());
  }

  client::auth::AuthConfig config_;
  common::ManualClock clock_;
  std::shared_ptr<client::auth::AuthState> state_;
  std::shared_ptr<client::api::ServiceApiClient> api_;
  std::uint32_t epoch_ = 0;
  kit::Runtime runtime_{network_test::test_runtime()};
};

class ApiRequestCommand : public SignedIn {
 protected:
  void SetUp() override {
    config_.endpoint = "https://127.0.0.1:" + std::to_string(double_.https_port());
    // Only the cases of a silent service are about these; elsewhere they hold exchanges that wait
    // on a held answer, thirty-two side by side, which a loaded machine must never run out.
    config_.api_request_deadline = test_support::kPatience;
    config_.api_client_time_limit = test_support::kPatience;
    config_.extra_trusted_pem = test_support::test_pki().ca_cert;
    build();
    ASSERT_NO_FATAL_FAILURE(double_sign_in::sign_in_as_ann(runtime_, state_, epoch_, *selection_));
  }

  void TearDown() override {
    // Whatever a failed case left held goes out, so that its requests end.
    for (const char* hold : {"h", "close"}) {
      double_.release(hold);
    }
  }

  ApiResult send(ApiRequest r, std::shared_ptr<client::api::ServiceApiClient> api = nullptr) {
    return run(runtime_, client::api::api_request_impl(api ? api : api_, std::move(r),
                                                       client::api::real_api_call(*selection_)));
  }

  // Starts the request and answers its result once it ends.
  std::future<ApiResult> start(ApiRequest r) {
    auto promise = std::make_shared<std::promise<ApiResult>>();
    std::future<ApiResult> future = promise->get_future();
    runtime_.spawn(
        client::api::api_request_impl(api_, std::move(r), client::api::real_api_call(*selection_)),
        [promise](kit::Expected<ApiResult, kit::TaskError> outcome) {
          if (outcome) {
            promise->set_value(std::move(*outcome));
          } else {
            promise->set_exception(std::make_exception_ptr(std::runtime_error("task failed")));
          }
        });
    return future;
  }

  static std::string finish(std::future<ApiResult>& future) {
    if (future.wait_for(test_support::kPatience) != std::future_status::ready) {
      return "still running";
    }
    return outcome(future.get());
  }

  // Waits until the double has read `more` requests beyond those it had read before.
  void wait_for_requests(std::size_t before, std::size_t more) {
    ASSERT_TRUE(double_.wait_requests(before + more));
  }

  test_support::TempFolder folder_;
  ServiceDouble double_{folder_.path()};
  network_test::Fixture selection_fixture_;
  std::unique_ptr<client::network::ProxySelection> selection_ = selection_fixture_.selection();
};

TEST_F(ApiRequestCommand, AnAnswerIsWrittenInItsKeyOrderAndARefusalSendsNothing) {
  EXPECT_EQ(outcome(send(request("GET", "/api/models"))),
            R"({"schemaVersion":1,"requestId":")" + request_id(1) + R"(","authEpoch":)" +
                std::to_string(epoch_) + R"(,"status":200,"body":{}})");

  const std::size_t before = double_.requests().size();
  struct Case {
    std::string name;
    ApiRequest request;
    std::string expected;
  };
  ApiRequest other_epoch = request("GET", "/api/models");
  other_epoch.auth_epoch = epoch_ + 1;
  ApiRequest no_uuid = request("GET", "/api/models");
  no_uuid.request_id = "x";
  const Case cases[] = {
      {"a query", request("GET", "/api/models?x=1"), "error: api_request_rejected"},
      {"a route off the list", request("GET", "/api/other"), "error: api_request_rejected"},
      {"a request id that is no UUID", no_uuid, "error: api_request_rejected"},
      {"an epoch that is not the token's", other_epoch, "error: api_stale_operation"},
      {"a close with a body", request("POST", kClose, 1, "{}"), "error: api_request_rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(send(c.request)), c.expected) << c.name;
  }
  EXPECT_EQ(double_.requests().size(), before);
  EXPECT_EQ(registered(), 0u);

  // Signed out: no bearer under the new epoch.
  auto next = client::auth::rotate_auth_epoch(*state_);
  ASSERT_TRUE(next);
  epoch_ = *next;
  EXPECT_EQ(outcome(send(request("GET", "/api/models"))), "error: api_not_authenticated");
  EXPECT_EQ(double_.requests().size(), before);
}

TEST_F(ApiRequestCommand, ThirtyTwoRunAtOnceAndADuplicateKeyIsRefused) {
  double_.script("GET", "/api/models", held(json_answer(200, "{}"), "h"));
  const std::size_t before = double_.requests().size();
  std::vector<std::future<ApiResult>> running;
  for (int n = 1; n <= 32; ++n) {
    running.push_back(start(request("GET", "/api/models", n)));
  }
  wait_for_requests(before, 32);
  EXPECT_EQ(outcome(send(request("GET", "/api/models", 33))), "error: api_request_rejected");
  // The same key as a running request, while there is room again.
  EXPECT_EQ(cancel(32), "null");
  EXPECT_EQ(finish(running.back()), "error: api_cancelled");
  running.pop_back();
  EXPECT_EQ(outcome(send(request("GET", "/api/models", 1))), "error: api_request_rejected");
  // Once one ended a new one runs.
  double_.script("GET", "/api/models", nullptr);
  EXPECT_EQ(outcome(send(request("GET", "/api/models", 33))).substr(0, 16), R"({"schemaVersion")");
  EXPECT_EQ(double_.requests().size(), before + 33);

  // The first request under the duplicated key is unaffected.
  double_.release("h");
  for (auto& pending : running) {
    const std::string done = finish(pending);
    EXPECT_TRUE(done.ends_with(R"("status":200,"body":{}})")) << done;
  }
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ApiRequestCommand, ACancelWhileTheStartIsReadEndsItAndRecordsNothing) {
  // The accepted start's body, a few bytes at a time for far longer than the case runs.
  nlohmann::json answer = json_answer(200, std::string(4000, ' ') + session_record());
  answer["trickle"] = {{"bytes", 16}, {"interval", 0.1}};
  double_.script("POST", kStart, answer);
  const std::size_t before = double_.requests().size();
  auto running = start(request("POST", kStart, 1, kOpenBody));
  wait_for_requests(before, 1);
  EXPECT_EQ(cancel(1), "null");
  EXPECT_EQ(finish(running), "error: api_cancelled");
  EXPECT_EQ(check_session(), "tessary_media_permission_denied");
  EXPECT_EQ(registered(), 0u);
  EXPECT_TRUE(double_.wait_closed(double_.connections().size() - 1));
}

TEST_F(ApiRequestCommand, ASignOutWhileRunningIsStale) {
  double_.script("GET", "/api/models", held(json_answer(200, "{}"), "h"));
  const std::size_t before = double_.requests().size();
  auto running = start(request("GET", "/api/models"));
  wait_for_requests(before, 1);
  ASSERT_TRUE(client::auth::rotate_auth_epoch(*state_));
  EXPECT_EQ(finish(running), "error: api_stale_operation");
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ApiRequestCommand, ASilentServiceTimesOutAndLeavesNothingToCancel) {
  // Only the service's silence runs the deadline out. The client's own limit is out of reach, so
  // that only the deadline can end the exchange.
  config_.api_request_deadline = kSilenceLimit;
  config_.api_client_time_limit = network_test::kForever;
  api_ = client::api::new_service_api_client(state_, config_, clock_);
  double_.script("GET", "/api/models", {{"never", true}});
  const std::size_t before = double_.requests().size();
  EXPECT_EQ(outcome(send(request("GET", "/api/models"))), "error: api_timeout");
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(cancel(1), "null");
  // The double read the request, and the timed-out exchange closed its connection.
  ASSERT_TRUE(double_.wait_requests(before + 1));
  EXPECT_TRUE(double_.wait_closed(double_.requests().at(before).connection));
}

TEST_F(ApiRequestCommand, StartsAndGetsAreBookedAndClosesForgetBeforeSending) {
  // The double's own opening answer, booked at the acceptance instant.
  const ApiResult opened = send(request("POST", kStart, 1, kOpenBody));
  ASSERT_TRUE(opened) << outcome(opened);
  const std::string* id = opened->body.find("sessionId")->as_string();
  ASSERT_NE(id, nullptr);
  auto record =
      client::api::device_media_session(api_->device_media(), epoch_, kAgent, *id, kModel);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)->expiry, clock_.now() + 3600000ms);
  EXPECT_TRUE((*record)->microphone_allowed);

  // From here on kSession, whose GET answers its record.
  double_.script("GET", kSessionPath, json_answer(200, session_record()));
  EXPECT_TRUE(send(request("GET", kSessionPath)));
  EXPECT_EQ(check_session(), "recorded");

  // The close is held: the session is already gone while the double holds it.
  double_.script("POST", kClose, held(json_answer(200, "{}"), "close"));
  const std::size_t before = double_.requests().size();
  auto closing = start(request("POST", kClose, 2));
  wait_for_requests(before, 1);
  EXPECT_EQ(check_session(), "tessary_media_permission_denied");
  double_.release("close");
  EXPECT_TRUE(finish(closing).ends_with(R"("status":200,"body":{}})"));
  EXPECT_EQ(check_session(), "tessary_media_permission_denied");

  // A failed close and a close that times out leave it forgotten too. Only the held close runs the
  // deadline out; the new client's first connection and the other exchanges keep well within it.
  config_.api_request_deadline = kSilenceLimit;
  api_ = client::api::new_service_api_client(state_, config_, clock_);
  const std::vector<std::pair<nlohmann::json, std::string>> failures = {
      {json_answer(500, "{}"), "error: api_request_failed"},
      {{{"never", true}}, "error: api_timeout"},
  };
  for (const auto& [answer, expected] : failures) {
    EXPECT_TRUE(send(request("GET", kSessionPath)));
    ASSERT_EQ(check_session(), "recorded");
    double_.script("POST", kClose, answer);
    EXPECT_EQ(outcome(send(request("POST", kClose, 3))), expected);
    EXPECT_EQ(check_session(), "tessary_media_permission_denied") << expected;
  }
}

// The conversation scenario's sessions, as the page opens them: each answer says the input mode
// the session runs with, and the device link's registry takes the microphone right from it.
TEST_F(ApiRequestCommand, TheScenariosSessionsAreRecordedWithTheirInputMode) {
  const std::string scenario = folder_.path() + "/scenario.json";
  const nlohmann::json close{
      {"state", "closed"}, {"gatewaySessionClosed", true}, {"gatewayQuotaReleased", true}};
  std::ofstream(scenario) << nlohmann::json{
      {"schemaVersion", 1},
      {"models", nlohmann::json::object()},
      {"agent", {{"characterId", "ivra"}, {"displayName", "Nira"}}},
      {"session", {{"remainingMs", 900000}, {"close", close}}},
      {"answers", {{"A", {{"text", "好。"}, {"speed", 150}, {"audio", "a.pcm"}}}}},
      {"typedTurn", {{"answers", nlohmann::json::array({"A"})}}},
      {"spokenTurn",
       {{"speechStartedAt", 2}, {"speechStoppedAt", 4}, {"transcript", "好"}, {"answer", "A"}}},
      {"pacing", {{"chunkSamples", 2400}, {"groupChunks", 32}, {"pace", "realtime"},
                  {"deltas", "per_chunk"}}}}.dump();
  std::ofstream(folder_.path() + "/a.pcm", std::ios::binary) << std::string(4800, '\0');
  double_.command({{"op", "scenario"}, {"file", scenario}, {"audio_dir", folder_.path()}});

  const std::string profile_body =
      R"({"requestId":")" + request_id(9) + R"(","characterId":"ivra"})";
  const ApiResult profile = send(request("POST", "/api/agent-profiles", 1, profile_body));
  ASSERT_TRUE(profile) << outcome(profile);
  const std::string* agent_id = profile->body.find_string("agentUserId");
  ASSERT_NE(agent_id, nullptr);
  const std::string agent = *agent_id;
  for (const auto& [mode, microphone] : {std::pair{"audio", true}, std::pair{"text", false}}) {
    nlohmann::json body = api_route_test::direct_session_open_body();
    body["inputMode"] = mode;
    const ApiResult opened = send(request("POST", "/api/agents/" + agent + "/direct-sessions", 2,
                                          api_route_test::text(body)));
    ASSERT_TRUE(opened) << outcome(opened);
    const std::string* said = opened->body.find_string("inputMode");
    EXPECT_EQ(said != nullptr ? *said : "(none)", mode);
    const std::string* id = opened->body.find_string("sessionId");
    ASSERT_NE(id, nullptr);
    auto record =
        client::api::device_media_session(api_->device_media(), epoch_, agent, *id, kModel);
    ASSERT_TRUE(record) << mode << ": " << record.error().text();
    EXPECT_EQ((*record)->microphone_allowed, microphone) << mode;
  }
}

// ---- what a quitting client closes ----

class QuitClose : public ApiRequestCommand {
 protected:
  // The services as start-up holds them, around this test's sign-in state and API client.
  client::NativeServices services() {
    auto clients = std::make_shared<client::ServiceClients>();
    clients->api = api_;
    clients->auth_state = state_;
    return client::NativeServices::ready(std::move(clients));
  }

  // Opens a session through the command; answers its path.
  std::string open(int n) {
    const ApiResult opened = send(request("POST", kStart, n, kOpenBody));
    EXPECT_TRUE(opened) << outcome(opened);
    const std::string* id = opened ? opened->body.find_string("sessionId") : nullptr;
    return id != nullptr ? kStart + "/" + *id : std::string();
  }

  void quit(std::chrono::milliseconds limit) {
    client::api::close_direct_sessions_at_quit(runtime_, services(), limit,
                                               client::api::real_api_call(*selection_));
  }

  // The requests the double read from index `from` on, as "METHOD target".
  std::vector<std::string> sent_since(std::size_t from) {
    std::vector<std::string> sent;
    const std::vector<ServiceDouble::Request> all = double_.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      sent.push_back(all[i].method + " " + all[i].target);
    }
    return sent;
  }
};

TEST_F(QuitClose, ClosesWhatThePageLeftOpenWithTheBearerAndNothingElse) {
  const std::string left = open(1);
  const std::string closed = open(2);
  ASSERT_TRUE(send(request("POST", closed + "/close", 3)));
  const std::string id = left.substr(left.rfind('/') + 1);
  ASSERT_TRUE(client::api::device_media_session(api_->device_media(), epoch_, kAgent, id, kModel));

  const std::size_t before = double_.requests().size();
  quit(test_support::kPatience);
  ASSERT_EQ(sent_since(before), std::vector<std::string>{"POST " + left + "/close"});
  const std::vector<std::string> lines = double_.requests().back().header_lines;
  const auto bearer = client::auth::current_bearer(*state_);
  ASSERT_TRUE(bearer);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Authorization: Bearer " + bearer->token),
            lines.end());
  // The device link no longer counts it, and a second quit finds nothing left.
  EXPECT_FALSE(
      client::api::device_media_session(api_->device_media(), epoch_, kAgent, id, kModel));
  quit(test_support::kPatience);
  EXPECT_EQ(sent_since(before).size(), 1u);

  // Signed out, the token is gone: a session of that sign-in can no longer be closed.
  open(4);
  ASSERT_TRUE(client::auth::rotate_auth_epoch(*state_));
  const std::size_t signed_out = double_.requests().size();
  quit(test_support::kPatience);
  EXPECT_EQ(sent_since(signed_out), std::vector<std::string>{});
}

TEST_F(QuitClose, GivesUpOnClosesNotAnsweredByTheLimit) {
  // The client's own limit is out of reach: only the quit's giving up can end the closes.
  config_.api_client_time_limit = network_test::kForever;
  api_ = client::api::new_service_api_client(state_, config_, clock_);
  const std::string first = open(1);
  const std::string second = open(2);
  double_.script("POST", first + "/close", held(json_answer(200, "{}"), "close"));
  double_.script("POST", second + "/close", held(json_answer(200, "{}"), "close"));
  const std::size_t before = double_.requests().size();
  // Returns while the double still holds both answers: they went out side by side. Each close
  // first takes a connection of its own, which the limit leaves a loaded machine room for.
  quit(kSilenceLimit);
  ASSERT_TRUE(double_.wait_requests(before + 2));
  std::vector<std::string> sent = sent_since(before);
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> expected{"POST " + first + "/close", "POST " + second + "/close"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);
  // Given up on: both exchanges were dropped with their connections while the answers are held.
  const std::vector<ServiceDouble::Request> closes = double_.requests();
  for (std::size_t i = before; i < closes.size(); ++i) {
    EXPECT_TRUE(double_.wait_closed(closes[i].connection)) << closes[i].target;
  }
}

TEST(OpenDirectSessions, BookedByACreateStruckByACloseAndKeptForTheirEpoch) {
  client::api::OpenDirectSessions open;
  const auto created = [&](std::uint32_t epoch, const std::string& id) {
    auto answer = common::parse_json(R"({"sessionId":")" + id + R"(","state":"reserved"})");
    ASSERT_TRUE(answer);
    client::api::note_direct_session_created(open, epoch, kStart, *answer);
  };
  const auto path = [](const std::string& id) { return kStart + "/" + id; };
  const auto booked = [&] {
    std::vector<std::string> paths;
    for (const auto& session : *open.sessions().lock()) {
      paths.push_back(std::to_string(session.auth_epoch) + " " + session.path);
    }
    return paths;
  };

  // No id, an id that makes no session path, or another route books nothing.
  auto no_id = common::parse_json(R"({"state":"active"})");
  client::api::note_direct_session_created(open, 1, kStart, *no_id);
  created(1, "a/b");
  auto other = common::parse_json(R"({"sessionId":"s"})");
  client::api::note_direct_session_created(open, 1, "/api/agent-profiles", *other);
  EXPECT_EQ(booked(), std::vector<std::string>{});

  created(1, "s1");
  created(1, "s1");  // the same session once
  created(1, "s2");
  client::api::note_direct_session_closed(open, 2, path("s1") + "/close");  // another sign-in's
  client::api::note_direct_session_closed(open, 1, path("s2") + "/close");
  EXPECT_EQ(booked(), std::vector<std::string>{"1 " + path("s1")});

  // A new sign-in's session: the old sign-in's can no longer be closed, and go.
  created(2, "t0");
  EXPECT_EQ(booked(), std::vector<std::string>{"2 " + path("t0")});
  for (int i = 1; i <= static_cast<int>(client::api::kMaxOpenDirectSessions); ++i) {
    created(2, "t" + std::to_string(i));
  }
  const std::vector<std::string> full = booked();
  ASSERT_EQ(full.size(), client::api::kMaxOpenDirectSessions);
  EXPECT_EQ(full.front(), "2 " + path("t1"));  // the oldest went

  EXPECT_EQ(client::api::take_open_direct_sessions(open, 1), std::vector<std::string>{});
  EXPECT_EQ(client::api::take_open_direct_sessions(open, 2).size(),
            client::api::kMaxOpenDirectSessions);
  EXPECT_EQ(booked(), std::vector<std::string>{});
}

// ---- the call replaced ----

class ApiRequestRaces : public SignedIn {
 protected:
  void SetUp() override {
    build();
    neighbour_test::sign_in(state_, epoch_, "tok-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  }

  // A call that runs `during` and then answers 200 with the session's record.
  client::api::ApiCaller answering(std::function<void()> during) {
    return [this, during](std::shared_ptr<client::api::ServiceApiClient>, std::string request_id,
                          std::uint32_t auth_epoch, std::string, std::string,
                          std::optional<std::string>, std::string) {
      ++calls_;
      return answer_after(during, std::move(request_id), auth_epoch);
    };
  }

  // Everything it uses is in its own frame: the request may end before it does.
  static kit::Task<ApiResult> answer_after(std::function<void()> during, std::string request_id,
                                           std::uint32_t auth_epoch) {
    during();
    auto body = common::parse_json(session_record());
    co_return client::api::ApiResponse{1, std::move(request_id), auth_epoch, 200,
                                       std::move(*body)};
  }

  // kSession's record, booked as a GET of its path would book it.
  void record_again() {
    auto body = common::parse_json(session_record());
    ASSERT_TRUE(body);
    client::api::record_direct_session(api_->device_media(), epoch_, kSessionPath, *body,
                                       clock_.now());
  }

  ApiResult send(ApiRequest r, client::api::ApiCaller call) {
    return run(runtime_, client::api::api_request_impl(api_, std::move(r), std::move(call)));
  }

  int calls_ = 0;
};

TEST_F(ApiRequestRaces, WhatHappensDuringTheCallDecidesItsAnswer) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::function<void()> during;
    std::string expected;
    std::string booked;
  };
  const std::string ok_prefix = R"({"schemaVersion":1,"requestId":")";
  const std::string denied = "tessary_media_permission_denied";
  const Case cases[] = {
      {"nothing: a GET is booked", "GET", kSessionPath, std::nullopt, [] {}, "ok", "recorded"},
      {"nothing: a start is booked", "POST", kStart, kOpenBody, [] {}, "ok", "recorded"},
      {"nothing: another POST is not", "POST", kSessionPath + "/heartbeat", std::nullopt, [] {},
       "ok", denied},
      {"the request cancelled just before the answer", "GET", kSessionPath, std::nullopt,
       [this] { EXPECT_EQ(cancel(1), "null"); }, "error: api_cancelled", denied},
      {"a sign-in change just before the answer", "GET", kSessionPath, std::nullopt,
       [this] { ASSERT_TRUE(client::auth::rotate_auth_epoch(*state_)); },
       "error: api_stale_operation", denied},
      // Nothing is published, so only the check after the call can see it.
      {"the sign-in state's lock poisoned during the call", "GET", kSessionPath, std::nullopt,
       [this] { neighbour_test::poison(state_->lock_state()); }, "error: api_stale_operation",
       denied},
      {"the call throws", "GET", kSessionPath, std::nullopt,
       [] { throw std::runtime_error("call failed"); }, "error: api_transport_unavailable",
       denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build();
    neighbour_test::sign_in(state_, epoch_, "tok-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    const std::uint32_t epoch = epoch_;
    const std::string written =
        outcome(send(request(c.method, c.path, 1, c.body), answering(c.during)));
    EXPECT_EQ(c.expected == "ok" ? written.substr(0, ok_prefix.size()) : written,
              c.expected == "ok" ? ok_prefix : c.expected);
    epoch_ = epoch;
    EXPECT_EQ(check_session(), c.booked);
    EXPECT_EQ(registered(), 0u);
  }
}

TEST_F(ApiRequestRaces, TheBookingUsesTheAcceptanceInstantAndACloseForgetsTwice) {
  const auto accepted = clock_.now();
  ASSERT_TRUE(send(request("GET", kSessionPath), answering([this] { clock_.advance(5s); })));
  auto record =
      client::api::device_media_session(api_->device_media(), epoch_, kAgent, kSession, kModel);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)->expiry, accepted + 3600000ms);

  // Recorded again while the close runs: the successful close forgets it once more.
  const ApiResult closed = send(request("POST", kClose, 2), answering([this] {
                                  EXPECT_EQ(check_session(), "tessary_media_permission_denied");
                                  record_again();
                                  EXPECT_EQ(check_session(), "recorded");
                                }));
  ASSERT_TRUE(closed);
  EXPECT_EQ(check_session(), "tessary_media_permission_denied");
  EXPECT_EQ(calls_, 2);
}

TEST_F(ApiRequestRaces, ARefusedCloseStillForgetsAndOtherRefusalsCallNothing) {
  record_again();
  // The registry holds the close's key already: refused, and the session forgotten anyway.
  api_->requests().lock()->emplace(client::api::ApiRequestKey{epoch_, request_id(1)},
                                   kit::make_cancel_signal().first);
  EXPECT_EQ(outcome(send(request("POST", kClose, 1), answering([] {}))),
            "error: api_request_rejected");
  EXPECT_EQ(check_session(), "tessary_media_permission_denied");
  // A GET to the close path is no close: it forgets nothing before sending.
  record_again();
  EXPECT_EQ(outcome(send(request("GET", kClose, 1), answering([] {}))),
            "error: api_request_rejected");
  EXPECT_EQ(check_session(), "recorded");

  neighbour_test::poison(api_->requests());
  EXPECT_EQ(outcome(send(request("GET", "/api/models", 2), answering([] {}))),
            "error: api_transport_unavailable");
  EXPECT_EQ(cancel(2), "api_transport_unavailable");
  EXPECT_EQ(calls_, 0);
}

TEST_F(ApiRequestRaces, ADroppedRequestLeavesTheRegistry) {
  client::api::ApiCaller never = [](auto...) -> kit::Task<ApiResult> {
    co_await kit::sleep_for(1h);
    co_return common::fail(client::api::kApiTimeout);
  };
  auto dropped = run(runtime_, kit::with_timeout(
                                   client::api::api_request_impl(
                                       api_, request("GET", "/api/models"), std::move(never)),
                                   50ms));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(registered(), 0u);
}

}  // namespace
