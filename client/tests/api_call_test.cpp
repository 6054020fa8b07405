// The service API client against the service double over TLS on 127.0.0.1 (a loopback target,
// routed directly), signed in through the double's sign-in routes and the sign-in state's install
// step: the table of answers and their codes, the request as the double read it, a 401 whose
// body is never read, and failures of the exchange itself.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/auth/auth_request.h"
#include "api/auth/auth_state.h"
#include "api/business/api_call.h"
#include "api/business/service_api_client.h"
#include "common/json_writer.h"
#include "common/sanitizer_slowdown.h"
#include "double_sign_in.h"
#include "eventually.h"
#include "network_test_support.h"
#include "service_double.h"
#include "temp_folder.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;
using client::api::ApiResult;
using network_test::run;
using test_support::ServiceDouble;

const std::string kRequestId = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kAgent = "agent_0123456789abcdef0123456789abcdef";
const std::string kStart = "/api/agents/" + kAgent + "/direct-sessions";
const std::string kConfiguration = "/api/agents/" + kAgent + "/configuration/gpt-realtime-2.1";
const std::string kClose = kStart + "/" + kRequestId + "/close";
const std::string kMediaJoin = "/api/meetings/123456789012/media/join";

// An error as "error: " and its code; a response as its status and its written body.
std::string outcome(const ApiResult& result) {
  // An error becomes "error: " plus its code text; a response becomes its status, a space and its
  // body written from a sorted copy. The sorting makes the expected strings independent of member
  // order, so the "a repeated key" row can expect members in byte order. If the body cannot be
  // written, "unwritable" stands in its place and fails the comparison.
  if (!result) {
    return "error: " + std::string(result.error().text());
  }
  auto body = common::write_json(common::to_sorted_json(result->body));
  return std::to_string(result->status) + " " + (body ? *body : "unwritable");
}

// Builds a script entry for the double: a status, a single Content-Type header line and a literal
// body. The default media type is plain application/json, so rows name a content type only when
// that is what they test.
nlohmann::json json_answer(int status, const std::string& body,
                           const std::string& content_type = "application/json") {
  return {{"status", status},
          {"headers", ServiceDouble::header_lines({{"Content-Type", content_type}})},
          {"body", body}};
}

// The update replaces top-level keys, so a "headers" entry here replaces the Content-Type line
// entirely. The "503 as text/plain" row relies on this. Keys such as "framing", "chunk_size" or
// "close_after" are added next to the status and body.
nlohmann::json with(nlohmann::json answer, const nlohmann::json& more) {
  answer.update(more);
  return answer;
}

// Fixture that signs in against the double, whose HTTPS port is read before the endpoint is built,
// and trusts the test CA. The auth epoch is rotated before the API client is built and before
// sign-in, because both the sign-in and every call carry epoch_. Members initialise in declaration
// order, so folder_ exists before double_ takes its path and selection_fixture_ before selection_
// is drawn from it.
class ApiCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The endpoint is the loopback address, which the file's header says is routed directly;
    // EachAnswerGetsItsOutcome checks that the resolver is never asked.
    config_.endpoint = "https://127.0.0.1:" + std::to_string(double_.https_port());
    // Ten seconds for every fixture call; only the silent-service test builds a second client with
    // a shorter limit.
    config_.api_client_time_limit = 10s;
    config_.extra_trusted_pem = test_support::test_pki().ca_cert;
    auto built = client::auth::new_auth_state(config_);
    ASSERT_TRUE(built);
    state_ = *built;
    auto epoch = client::auth::rotate_auth_epoch(*state_);
    ASSERT_TRUE(epoch);
    epoch_ = *epoch;
    api_ = client::api::new_service_api_client(state_, config_);
    sign_in();
  }

  // Signs in as the double's user and installs the session; the bearer is the installed token.
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(double_sign_in::sign_in_as_ann(runtime_, state_, epoch_, *selection_));
    // The bearer is read back from the auth state after the install, so bearer_ holds exactly what
    // the client would send. Tests can overwrite bearer_ afterwards without touching the state.
    auto bearer = client::auth::current_bearer(*state_);
    ASSERT_TRUE(bearer);
    bearer_ = bearer->token;
  }

  ApiResult call(const std::string& method, const std::string& path,
                 std::optional<std::string> body = std::nullopt,
                 std::shared_ptr<client::api::ServiceApiClient> api = nullptr) {
    // Uses the fixture's client unless another is given, and passes bearer_ and the fixture's
    // proxy selection explicitly. run drives the call to completion on runtime_ and returns its
    // result.
    return run(runtime_, client::api::api_call(api ? api : api_, kRequestId, epoch_, method, path,
                                               std::move(body), bearer_, *selection_));
  }

  client::auth::AuthConfig config_;
  test_support::TempFolder folder_;
  ServiceDouble double_{folder_.path()};
  network_test::Fixture selection_fixture_;
  std::unique_ptr<client::network::ProxySelection> selection_ = selection_fixture_.selection();
  std::shared_ptr<client::auth::AuthState> state_;
  std::shared_ptr<client::api::ServiceApiClient> api_;
  std::uint32_t epoch_ = 0;
  std::string bearer_;
  kit::Runtime runtime_{network_test::test_runtime()};
};

// One scripted answer and the outcome string it must produce, as formatted by outcome().
struct Row {
  std::string name;
  std::string method;
  std::string path;
  nlohmann::json answer;
  std::string expected;
};

TEST_F(ApiCall, EachAnswerGetsItsOutcome) {
  const std::string invalid = "error: api_invalid_response";
  const std::string too_large = "error: api_response_too_large";
  const std::string failed = "error: api_request_failed";
  const std::string denied = "error: api_permission_denied";
  // With its two quotes, full is exactly kApiBodyLimit bytes, and over is one byte longer. Each is
  // used twice: once with its length declared and once sent chunked, where the client can only
  // count the bytes.
  const std::string full = "\"" + std::string(client::api::kApiBodyLimit - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(client::api::kApiBodyLimit - 1, 'a') + "\"";
  // Chunked framing sends no declared length, so the size limit must be enforced by counting the
  // bytes as they arrive.
  const nlohmann::json chunked = {{"framing", "chunked"}, {"chunk_size", 65536}};
  const auto refusal = [](int status, const std::string& body) {
    return json_answer(status, body);
  };
  // Five of the media-join members. The rows add schemaVersion to make six keys, and the "seventh
  // key" row adds one more.
  const std::string media_join =
      R"("controlMeetingId":"123456789012","participantUserId":"usr_1","issuedAt":"a",)"
      R"("expiresAt":"b","authToken":"mjt_1")";
  // A FixedFailure that would map, padded with white space to 3000 bytes.
  const std::string padded =
      R"({"error":"direct_context_unavailable"})" + std::string(3000 - 38, ' ');
  // 500000 bytes of balanced brackets forming one array nested 250000 deep; the row expects it to
  // be refused as invalid.
  const std::string nested = std::string(250000, '[') + std::string(250000, ']');

  // Rows are grouped by the rule they exercise. Several rows reuse the same method and path, which
  // is why the loop below clears each script after its row.
  const std::vector<Row> rows = {
      // Size limits, declared and counted.
      {"524288 bytes declared", "GET", "/api/models", json_answer(200, full), "200 " + full},
      {"524289 bytes declared", "GET", "/api/models", json_answer(200, over), too_large},
      {"524288 bytes counted", "GET", "/api/models", with(json_answer(200, full), chunked),
       "200 " + full},
      {"524289 bytes counted", "GET", "/api/models", with(json_answer(200, over), chunked),
       too_large},
      // Media types.
      {"204 without Content-Type", "POST", kClose, {{"status", 204}, {"framing", "none"}},
       invalid},
      {"JSON in any letter case, with a parameter", "GET", "/api/models",
       json_answer(200, "{}", "Application/JSON; charset=utf-8"), "200 {}"},
      {"a +json type", "GET", "/api/models", json_answer(200, "{}", "application/problem+json"),
       invalid},
      {"a Content-Type with a byte above 0x7E", "GET", "/api/models",
       json_answer(200, "{}", "application/json\u00e9"), invalid},
      // Bodies that are no single JSON value.
      {"an empty body", "GET", "/api/models", json_answer(200, ""), invalid},
      {"trailing bytes", "GET", "/api/models", json_answer(200, "{} x"), invalid},
      {"a byte-order mark", "GET", "/api/models",
       with(json_answer(200, ""), {{"body_hex", "efbbbf7b7d"}}), invalid},
      {"white space around the value", "GET", "/api/models", json_answer(200, " \r\n\t[1] "),
       "200 [1]"},
      {"250000 nested arrays", "GET", "/api/models", json_answer(200, nested), invalid},
      // Status rules in their order.
      {"302 to a direct-session start", "POST", kStart,
       {{"status", 302}, {"headers", ServiceDouble::header_lines({{"Location", "/x"}})}},
       invalid},
      {"409 to a POST on a configuration path", "POST", kConfiguration,
       refusal(409, R"({"error":"direct_cleanup_unconfirmed"})"),
       "error: api_character_config_conflict"},
      {"409 to a GET on a configuration path", "GET", kConfiguration,
       refusal(409, R"({"error":"direct_cleanup_unconfirmed"})"), failed},
      {"401", "GET", "/api/models", refusal(401, "{}"), "error: api_not_authenticated"},
      {"101", "GET", "/api/models", {{"status", 101}, {"framing", "none"}}, failed},
      {"500", "GET", "/api/models", refusal(500, "{}"), failed},
      {"403 elsewhere", "GET", "/api/models", refusal(403, "{}"), denied},
      {"404 on the agent profiles", "GET", "/api/agent-profiles", refusal(404, "{}"),
       "error: api_not_found"},
      {"404 on a direct-session close", "POST", kClose, refusal(404, "{}"),
       "error: api_not_found"},
      {"404 on the models", "GET", "/api/models", refusal(404, "{}"), failed},
      // Refused direct-session starts: the eight pairs, then what gives no code.
      {"403 scope", "POST", kStart, refusal(403, R"({"error":"direct_context_scope_mismatch"})"),
       "error: api_direct_context_scope_mismatch"},
      {"409 cleanup", "POST", kStart, refusal(409, R"({"error":"direct_cleanup_unconfirmed"})"),
       "error: api_direct_cleanup_unconfirmed"},
      {"409 concurrency", "POST", kStart,
       refusal(409, R"({"error":"gateway_identity_concurrency"})"),
       "error: api_direct_identity_concurrency"},
      {"409 revision", "POST", kStart,
       refusal(409, R"({"error":"character_config_revision_conflict"})"),
       "error: api_character_config_conflict"},
      {"429 quota", "POST", kStart, refusal(429, R"({"error":"gateway_daily_quota"})"),
       "error: api_direct_daily_quota"},
      {"429 rate", "POST", kStart, refusal(429, R"({"error":"gateway_start_rate_limit"})"),
       "error: api_direct_start_rate_limit"},
      {"503 unavailable", "POST", kStart, refusal(503, R"({"error":"direct_context_unavailable"})"),
       "error: api_direct_context_unavailable"},
      {"503 not configured", "POST", kStart,
       refusal(503, R"(  {"error":"direct_context_not_configured"})"),
       "error: api_direct_context_not_configured"},
      {"a 429 text under 409", "POST", kStart, refusal(409, R"({"error":"gateway_daily_quota"})"),
       failed},
      {"an extra member", "POST", kStart,
       refusal(429, R"({"error":"gateway_daily_quota","detail":1})"), failed},
      {"the one-text array", "POST", kStart, refusal(429, R"(["gateway_daily_quota"])"),
       "error: api_direct_daily_quota"},
      {"a two-text array", "POST", kStart,
       refusal(429, R"(["gateway_daily_quota","gateway_daily_quota"])"), failed},
      {"a repeated error", "POST", kStart,
       refusal(429, R"({"error":"gateway_daily_quota","error":"gateway_daily_quota"})"), failed},
      {"403 with an unknown text", "POST", kStart, refusal(403, R"({"error":"elsewhere"})"),
       denied},
      {"503 declaring 3000 bytes", "POST", kStart, refusal(503, padded), failed},
      {"503 counting past 2048 bytes", "POST", kStart,
       with(refusal(503, padded), {{"framing", "chunked"}, {"chunk_size", 1000}}), failed},
      {"503 as text/plain", "POST", kStart,
       with(refusal(503, R"({"error":"direct_context_unavailable"})"),
            {{"headers", ServiceDouble::header_lines({{"Content-Type", "text/plain"}})}}),
       failed},
      {"503 cut short", "POST", kStart,
       with(refusal(503, R"({"error":"direct_context_unavailable"})"), {{"close_after", 100}}),
       failed},
      {"a start refusal text on another route", "POST", "/api/agent-profiles",
       refusal(429, R"({"error":"gateway_daily_quota"})"), failed},
      // The response guard.
      {"a credential key deep inside", "GET", "/api/models",
       json_answer(200, R"({"data":[{"ok":{"Access-Token":"x"}}]})"), invalid},
      {"a key that only contains token", "GET", "/api/models",
       json_answer(200, R"({"tokenCount":3,"namespace":"n"})"),
       R"(200 {"namespace":"n","tokenCount":3})"},
      {"an authToken elsewhere", "GET", "/api/models", json_answer(200, R"({"authToken":"t"})"),
       invalid},
      {"the media-join answer", "POST", kMediaJoin,
       json_answer(200, R"({"schemaVersion":2,)" + media_join + "}"),
       R"(200 {"authToken":"mjt_1","controlMeetingId":"123456789012","expiresAt":"b",)"
       R"("issuedAt":"a","participantUserId":"usr_1","schemaVersion":2})"},
      {"media-join with schemaVersion 1", "POST", kMediaJoin,
       json_answer(200, R"({"schemaVersion":1,)" + media_join + "}"), invalid},
      {"media-join with schemaVersion 2.0", "POST", kMediaJoin,
       json_answer(200, R"({"schemaVersion":2.0,)" + media_join + "}"), invalid},
      {"media-join with a seventh key", "POST", kMediaJoin,
       json_answer(200, R"({"schemaVersion":2,"extra":1,)" + media_join + "}"), invalid},
      {"media-join with a nested credential", "POST", kMediaJoin,
       json_answer(200, R"({"schemaVersion":2,"controlMeetingId":"123456789012",)"
                        R"("participantUserId":{"secret":1},"issuedAt":"a","expiresAt":"b",)"
                        R"("authToken":"t"})"),
       invalid},
      // Written back: a repeated key once with its last value, members in byte order.
      {"a repeated key", "GET", "/api/models",
       json_answer(200, R"({"b":1,"a":{"\u00e9":3,"z":1,"Z":2},"b":[2]})"),
       "200 {\"a\":{\"Z\":2,\"z\":1,\"\u00e9\":3},\"b\":[2]}"},
      // The exchange.
      {"closed mid-body", "GET", "/api/models",
       with(json_answer(200, std::string(100, ' ') + "{}"), {{"close_after", 120}}),
       "error: api_transport_unavailable"},
  };
  // Each row scripts its answer for one method and path. POST calls send the body "{}" and GET
  // calls send none. Scripting nullptr afterwards returns the route to the double's default, so no
  // row sees the previous row's answer.
  for (const Row& row : rows) {
    double_.script(row.method, row.path, row.answer);
    const std::optional<std::string> body =
        row.method == "POST" ? std::optional<std::string>("{}") : std::nullopt;
    EXPECT_EQ(outcome(call(row.method, row.path, body)), row.expected) << row.name;
    double_.script(row.method, row.path, nullptr);
  }
  // One client, for the direct route, served every exchange; the resolver was never asked.
  EXPECT_EQ(api_->clients().routes(), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(selection_fixture_.resolver->lookups(), 0u);
}

TEST_F(ApiCall, TheRequestCarriesItsHeadersInOrderAndTheBodyUnchanged) {
  // The odd spacing checks that the body reaches the double byte for byte, unformatted and
  // unparsed.
  const std::string body = "{ \"schemaVersion\" : 1,\n  \"modelId\":\"gpt-realtime-2.1\" ,"
                           "\"inputMode\":\"text\" }";
  const ApiResult opened = call("POST", kStart, body);
  ASSERT_TRUE(opened) << outcome(opened);
  ASSERT_TRUE(call("GET", "/api/models"));

  const std::vector<ServiceDouble::Request> requests = double_.requests();
  ASSERT_EQ(requests.size(), 3u);  // the sign-in, then the two calls
  const std::string host = "Host: 127.0.0.1:" + std::to_string(double_.https_port());
  // The order of these lines is part of the check: Host, Accept, Authorization and the provider
  // header, in that order, on every call.
  const std::vector<std::string> common_lines = {host, "Accept: application/json",
                                                 "Authorization: Bearer " + bearer_,
                                                 "X-Character-Auth-Provider: marlect-bearer-v1"};
  std::vector<std::string> with_body = common_lines;
  // Only a call with a body adds Content-Type and then Content-Length, after the common lines.
  // Content-Length equals body.size() exactly.
  with_body.push_back("Content-Type: application/json");
  with_body.push_back("Content-Length: " + std::to_string(body.size()));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, kStart);
  EXPECT_EQ(requests[1].header_lines, with_body);
  EXPECT_EQ(requests[1].body, body);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].header_lines, common_lines);
  // The GET carries neither Content-Type nor Content-Length, and sends an empty body.
  EXPECT_EQ(requests[2].body, "");

  // The double's session record, as the direct-session registry reads it, and the ApiResponse
  // as the command returns it.
  const common::JsonValue& session = opened->body;
  // find and as_string return pointers. Only the session id is checked for null before use; if any
  // of the other members are missing, the dereferences below have nothing to catch them.
  const std::string* id = session.find("sessionId")->as_string();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*session.find("state")->as_string(), "active");
  EXPECT_EQ(*session.find("inputMode")->as_string(), "text");
  EXPECT_EQ(*session.find("modelId")->as_string(), "gpt-realtime-2.1");
  EXPECT_EQ(*session.find("connection")->find("eventsUrl")->as_string(),
            kStart + "/" + *id + "/events");
  // api_response_json wraps the answer with schemaVersion, the call's requestId and authEpoch, and
  // the status. The expected body includes outputMode and remainingMs, which come from the
  // double's session record and not from the request.
  auto written = common::write_json(client::api::api_response_json(*opened));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"schemaVersion":1,"requestId":")" + kRequestId + R"(","authEpoch":)" +
                          std::to_string(epoch_) +
                          R"(,"status":200,"body":{"connection":{"eventsUrl":")" + kStart + "/" +
                          *id + R"(/events"},"inputMode":"text","modelId":"gpt-realtime-2.1",)"
                          R"("outputMode":"voice","remainingMs":3600000,"sessionId":")" +
                          *id + R"(","state":"active"}})");
}

TEST_F(ApiCall, TheDoublesDefaultsPassTheGuardAndRefuseAnUnknownBearer) {
  // No body is passed, so the double's default media-join answer must itself pass the credential
  // guard that the media-join rows exercise.
  const ApiResult joined = call("POST", kMediaJoin);
  ASSERT_TRUE(joined) << outcome(joined);
  EXPECT_NE(joined->body.find("authToken"), nullptr);
  EXPECT_EQ(outcome(call("GET", "/api/meetings/current")), "200 {}");
  // A token the double never issued. Because call() sends bearer_, the signed-in state stays as it
  // was, and the double's 401 maps to api_not_authenticated.
  bearer_ = "tok-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(outcome(call("GET", "/api/meetings/current")), "error: api_not_authenticated");
}

TEST_F(ApiCall, A401ToAStartIsAnsweredWithoutReadingItsBody) {
  // Ten megabytes, a kilobyte every 50 ms: reading it would outlast every patience here.
  double_.script("POST", kStart,
                 {{"status", 401},
                  {"headers", ServiceDouble::header_lines({{"Content-Type", "application/json"}})},
                  {"body_size", 10000000},
                  {"trickle", {{"bytes", 1024}, {"interval", 0.05}}}});
  EXPECT_EQ(outcome(call("POST", kStart, "{}")), "error: api_not_authenticated");
  // This call's connection is the last one the double has seen. wait_closed shows that the client
  // closed it instead of draining the body.
  const std::size_t last = double_.connections().size() - 1;
  EXPECT_TRUE(double_.wait_closed(last));
}

TEST_F(ApiCall, ASilentServiceTimesOutAtTheClientsLimitAndTheNextCallGoesThrough) {
  // The limit also bounds each call's new connection and the whole of the next call, so it leaves
  // a loaded machine several seconds for those (a sanitizer build more): only the service's
  // silence runs it out. It stays well under the patience that guards each call, so that a limit
  // that is not kept still shows as a call that never ends.
  config_.api_client_time_limit = std::min<std::chrono::milliseconds>(
      5000ms * common::kSanitizerSlowdown, test_support::kPatience / 2);
  // A separate client carries the shorter limit; api_ keeps its ten seconds.
  auto impatient = client::api::new_service_api_client(state_, config_);
  double_.script("GET", "/api/models", {{"never", true}});
  // The count taken before the call lets the check below tell that this request reached the
  // double.
  const std::size_t before = double_.requests().size();
  EXPECT_EQ(outcome(call("GET", "/api/models", std::nullopt, impatient)), "error: api_timeout");
  // It was the answer that never came: the double read the request.
  ASSERT_TRUE(double_.wait_requests(before + 1));
  // Back to the default answer, which comes back as "200 {}". The same impatient client must then
  // succeed, showing that the timeout left it usable.
  double_.script("GET", "/api/models", nullptr);
  EXPECT_EQ(outcome(call("GET", "/api/models", std::nullopt, impatient)), "200 {}");
}

TEST_F(ApiCall, AMethodThatIsNoTokenSendsNothing) {
  const std::size_t before = double_.requests().size();
  // "GE T" contains a space, so it is no valid HTTP method token. The call is refused as
  // api_request_rejected before any connection: the double reads nothing and no client route is
  // created.
  EXPECT_EQ(outcome(call("GE T", "/api/models")), "error: api_request_rejected");
  EXPECT_EQ(double_.requests().size(), before);
  EXPECT_TRUE(api_->clients().routes().empty());
}

}  // namespace
