// The sign-in HTTP exchange against the service double over TLS on 127.0.0.1 (a loopback target,
// routed directly without asking the resolver): the table of answers and their outcomes, what
// each operation sends, the double's sign-in defaults, and cancellation before and during an
// exchange. Every exchange runs under a pending operation of the sign-in state.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/auth/auth_cancel.h"
#include "api/auth/auth_request.h"
#include "api/auth/auth_state.h"
#include "common/json_reader.h"
#include "common/uuid.h"
#include "eventually.h"
#include "network_test_support.h"
#include "service_double.h"
#include "temp_folder.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;
using client::auth::AuthHttpResult;
using client::auth::AuthOp;
using network_test::run;
using test_support::ServiceDouble;

// Well-formed tokens the double never issued.
const std::string kToken = "tok-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// A second token distinct from kToken, used to tell a rotated session token from the bearer that
// was sent.
const std::string kOtherToken = "tok-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
// In the hyphenated UUID form, so parse_request_id accepts it and auth_cancel_impl can find the
// pending operation by it.
const std::string kRequestId = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Turns a result into one comparable string. An error becomes "error: " plus its code, a success
// becomes its serialized JSON, and a success that cannot be serialized becomes "unwritable". This
// lets every table row be checked with a single string equality.
std::string outcome(const AuthHttpResult& result) {
  if (!result) {
    return "error: " + std::string(result.error().text());
  }
  auto written = client::auth::serialize_auth_http_response(*result);
  return written ? *written : "unwritable";
}

// Builds the serialized success that outcome should produce. An empty content type or token is
// written as null, and the body is inserted as given, so callers pass text already escaped, such
// as {\"code\":1} or a\\t. For example, (204, "", "", "") gives
// {"schemaVersion":1,"status":204,"contentType":null,"setAuthToken":null,"bodyText":""}.
std::string answer_text(int status, const std::string& content_type, const std::string& token,
                        const std::string& body) {
  const auto text_or_null = [](const std::string& text) {
    return text.empty() ? std::string("null") : "\"" + text + "\"";
  };
  return R"({"schemaVersion":1,"status":)" + std::to_string(status) + R"(,"contentType":)" +
         text_or_null(content_type) + R"(,"setAuthToken":)" + text_or_null(token) +
         R"(,"bodyText":")" + body + "\"}";
}

// Lets rows write header lists as brace pairs. A list may repeat a name in different letter case,
// as the two set-auth-token row does.
nlohmann::json headers(std::initializer_list<std::pair<std::string, std::string>> lines) {
  return ServiceDouble::header_lines(lines);
}

class AuthExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    client::auth::AuthConfig config;
    config.endpoint = "https://127.0.0.1:" + std::to_string(double_.https_port());
    config.fetch_deadline = 10s;
    config.install_deadline = 300ms;
    config.extra_trusted_pem = test_support::test_pki().ca_cert;
    auto built = client::auth::new_auth_state(config);
    ASSERT_TRUE(built);
    state_ = *built;
    auto epoch = client::auth::rotate_auth_epoch(*state_);
    ASSERT_TRUE(epoch);
    epoch_ = *epoch;
  }

  // Keys the double's script by the same method and path that auth_route gives the operation, so
  // the scripted answer meets the request auth_request sends. A null answer clears the script.
  void script(AuthOp op, const nlohmann::json& answer) {
    const client::auth::AuthRoute route = client::auth::auth_route(op);
    double_.script(std::string(route.method), std::string(route.path), answer);
  }

  // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed begin
  // throws instead, and gtest reports that as a failure.
  client::auth::OperationGuard begin(std::optional<common::Uuid> request_id = std::nullopt) {
    auto guard = client::auth::begin_auth_operation(state_, epoch_, request_id);
    if (!guard) {
      throw std::runtime_error("no operation");
    }
    return std::move(*guard);
  }

  // Passes the guard's cancel signal, so raising it through auth_cancel_impl reaches the running
  // exchange. It also passes the fixture's selection, whose resolver counts lookups.
  kit::Task<AuthHttpResult> request(client::auth::OperationGuard& guard, AuthOp op,
                                    std::optional<std::string> body,
                                    std::optional<std::string> bearer,
                                    std::chrono::steady_clock::duration duration) {
    return client::auth::auth_request(op, std::move(body), std::move(bearer), guard.cancelled(),
                                      duration, state_, *selection_);
  }

  // The guard lives only until run returns, so its operation is pending for exactly one exchange.
  // expect_state_untouched later finds nothing pending.
  AuthHttpResult exchange(AuthOp op, std::optional<std::string> body,
                          std::optional<std::string> bearer, bool short_deadline = false) {
    client::auth::OperationGuard guard = begin();
    // Only the "no answer" row sets short_deadline, so its auth_timeout arrives after 300 ms
    // rather than 10 s.
    const auto duration = short_deadline ? state_->install_deadline() : state_->fetch_deadline();
    return run(runtime_, request(guard, op, std::move(body), std::move(bearer), duration));
  }

  // The sign-in state as it was: the epoch current, no session, nothing pending.
  void expect_state_untouched() {
    EXPECT_TRUE(client::auth::auth_epoch_is_current(*state_, epoch_));
    // Exchanges return tokens but never install one, so there is still no bearer and the session
    // counts as expired.
    EXPECT_EQ(client::auth::current_bearer(*state_).error(), client::auth::kAuthSessionExpired);
    EXPECT_TRUE(state_->lock_state().lock()->pending.empty());
  }

  // Members are built in declaration order: folder_ must exist before double_ uses its path, and
  // selection_fixture_ before selection_ is taken from it.
  test_support::TempFolder folder_;
  ServiceDouble double_{folder_.path()};
  network_test::Fixture selection_fixture_;
  std::unique_ptr<client::network::ProxySelection> selection_ = selection_fixture_.selection();
  std::shared_ptr<client::auth::AuthState> state_;
  std::uint32_t epoch_ = 0;
  // Declared last so it is destroyed first, before the state, selection and double it runs
  // against.
  kit::Runtime runtime_{network_test::test_runtime()};
};

// A single table entry. bearer is set only for session rows, and short_deadline only for the row
// whose answer never comes.
struct Row {
  std::string name;
  AuthOp op;
  nlohmann::json answer;
  std::string expected;
  std::optional<std::string> bearer = std::nullopt;
  bool short_deadline = false;
};

TEST_F(AuthExchange, EachAnswerGetsItsOutcome) {
  const std::string invalid = "error: auth_invalid_response";
  // Exactly 16384 bytes, the largest body accepted. The 16385-byte rows fail as an invalid
  // response for declared, chunked and close-delimited framing alike.
  const std::string full(16384, 'x');
  // 8192 bytes in all (4096 'a' then 4096 '='), and the username row shows a token this long is
  // accepted.
  const std::string long_token = std::string(4096, 'a') + std::string(4096, '=');
  const std::vector<Row> rows = {
      {"302",
       AuthOp::username,
       {{"status", 302}, {"headers", headers({{"Location", "https://127.0.0.1/"}})}},
       "error: auth_request_rejected"},
      {"101", AuthOp::username, {{"status", 101}, {"framing", "none"}}, invalid},
      {"600", AuthOp::username, {{"status", 600}}, invalid},
      {"204 without a body",
       AuthOp::logout,
       {{"status", 204}, {"framing", "none"}},
       answer_text(204, "", "", "")},
      {"401 returned",
       AuthOp::session,
       {{"status", 401},
        {"headers", headers({{"Content-Type", "application/json"}})},
        {"body", R"({"code":1})"}},
       answer_text(401, "application/json", "", R"({\"code\":1})"),
       kToken},
      {"16384 bytes declared",
       AuthOp::sendotp,
       {{"body_size", 16384}},
       answer_text(200, "", "", full)},
      {"16385 bytes declared", AuthOp::sendotp, {{"body_size", 16385}}, invalid},
      {"16384 bytes chunked",
       AuthOp::sendotp,
       {{"body_size", 16384}, {"framing", "chunked"}, {"chunk_size", 1000}},
       answer_text(200, "", "", full)},
      {"16385 bytes chunked",
       AuthOp::sendotp,
       {{"body_size", 16385}, {"framing", "chunked"}, {"chunk_size", 1000}},
       invalid},
      {"16384 bytes close-delimited",
       AuthOp::sendotp,
       {{"body_size", 16384}, {"framing", "close"}},
       answer_text(200, "", "", full)},
      {"16385 bytes close-delimited",
       AuthOp::sendotp,
       {{"body_size", 16385}, {"framing", "close"}},
       invalid},
      {"a byte that is not UTF-8",
       AuthOp::verifyotp,
       {{"body_hex", "7b2261223a22ff227d"}},
       invalid},
      {"two set-auth-token",
       AuthOp::username,
       {{"headers", headers({{"set-auth-token", kToken}, {"Set-Auth-Token", kToken}})}},
       invalid},
      {"a content-type holding 0x80",
       AuthOp::username,
       {{"headers", headers({{"Content-Type", "application/json\u0080"}})}},
       invalid},
      {"a content-type of 8193 bytes",
       AuthOp::username,
       {{"headers", headers({{"Content-Type", std::string(8193, 'a')}})}},
       invalid},
      {"a content-type of 8192 bytes with a TAB",
       AuthOp::username,
       {{"headers", headers({{"Content-Type", "a\t" + std::string(8190, 'a')}})}},
       answer_text(200, "a\\t" + std::string(8190, 'a'), "", "")},
      {"a set-auth-token of 19 token characters",
       AuthOp::username,
       {{"headers", headers({{"set-auth-token", std::string(19, 'a')}})}},
       invalid},
      {"an empty set-auth-token",
       AuthOp::username,
       {{"headers", headers({{"set-auth-token", ""}})}},
       answer_text(200, "", "", "")},
      {"an 8192-byte token for username",
       AuthOp::username,
       {{"headers", headers({{"SET-AUTH-TOKEN", long_token}})}},
       answer_text(200, "", long_token, "")},
      {"a new token for signup",
       AuthOp::signup,
       {{"headers", headers({{"set-auth-token", kOtherToken}})}},
       answer_text(200, "", kOtherToken, "")},
      {"session: the bearer again",
       AuthOp::session,
       {{"headers", headers({{"set-auth-token", kToken}})}},
       answer_text(200, "", kToken, ""),
       kToken},
      {"session: another token",
       AuthOp::session,
       {{"headers", headers({{"set-auth-token", kOtherToken}})}},
       "error: auth_token_rotation_unverified",
       kToken},
      {"closed mid-body",
       AuthOp::email,
       {{"body_size", 100}, {"close_after", 60}},
       "error: auth_transport_unavailable"},
      {"no answer", AuthOp::email, {{"never", true}}, "error: auth_timeout", std::nullopt, true},
  };
  // Each row scripts its route, exchanges once, then clears the script, so a later row for the
  // same operation cannot meet an earlier answer.
  for (const Row& row : rows) {
    script(row.op, row.answer);
    // The session operation sends no body, and every other operation sends "{}".
    const std::optional<std::string> body =
        row.op == AuthOp::session ? std::nullopt : std::optional<std::string>("{}");
    EXPECT_EQ(outcome(exchange(row.op, body, row.bearer, row.short_deadline)), row.expected)
        << row.name;
    script(row.op, nullptr);
  }
  // No row, success or error, moved the epoch, installed a session or left an operation pending.
  expect_state_untouched();
  // One client, for the direct route, served every exchange; the resolver was never asked.
  EXPECT_EQ(state_->clients().routes(), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(selection_fixture_.resolver->lookups(), 0u);
}

TEST_F(AuthExchange, AnEmpty200IsWrittenExactly) {
  script(AuthOp::sendotp, {{"status", 200}});
  // Fixes the exact field order and the nulls written for an answer with no content type, token or
  // body.
  EXPECT_EQ(
      outcome(exchange(AuthOp::sendotp, "{}", std::nullopt)),
      R"({"schemaVersion":1,"status":200,"contentType":null,"setAuthToken":null,"bodyText":""})");
}

TEST_F(AuthExchange, TheDoublesSignInDefaultsAndWhatEachOperationSends) {
  const std::string credentials = R"({"username":"ann","password":"correct-horse-1"})";
  // Uses the double's built-in account, so no script is needed. A correct password yields 200,
  // JSON, and a token in set-auth-token.
  AuthHttpResult signed_in = exchange(AuthOp::username, credentials, std::nullopt);
  ASSERT_TRUE(signed_in) << outcome(signed_in);
  EXPECT_EQ(signed_in->status, 200);
  EXPECT_EQ(signed_in->content_type, "application/json");
  ASSERT_TRUE(signed_in->set_auth_token);
  const std::string token = *signed_in->set_auth_token;

  AuthHttpResult session = exchange(AuthOp::session, std::nullopt, token);
  ASSERT_TRUE(session) << outcome(session);
  EXPECT_EQ(session->status, 200);
  // The body is parsed in service_answer mode to check that the session names the user's email and
  // a session id.
  auto value = common::parse_json(session->body_text, common::JsonMode::service_answer);
  ASSERT_TRUE(value);
  ASSERT_NE(value->find("user"), nullptr);
  EXPECT_EQ(*value->find("user")->find("email")->as_string(), "ann@example.test");
  ASSERT_NE(value->find("session"), nullptr);
  EXPECT_NE(value->find("session")->find("id"), nullptr);

  // An unknown bearer yields a 401 that is returned as a success result, not as an error.
  EXPECT_TRUE(outcome(exchange(AuthOp::session, std::nullopt, kToken))
                  .starts_with(R"({"schemaVersion":1,"status":401,)"));
  EXPECT_EQ(
      exchange(AuthOp::username, R"({"username":"ann","password":"wrong"})", std::nullopt)->status,
      401);
  // Logging out with the token makes the double refuse it afterwards, so the next session check is
  // 401.
  EXPECT_EQ(exchange(AuthOp::logout, "{}", token)->status, 200);
  EXPECT_EQ(exchange(AuthOp::session, std::nullopt, token)->status, 401);

  const std::vector<ServiceDouble::Request> requests = double_.requests();
  // Only the first two requests, the sign-in and the first session check, have their exact wire
  // form checked.
  ASSERT_GE(requests.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(double_.https_port());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/auth/sign-in/username");
  // The full header list, in order: a POST with a body carries Content-Type and Content-Length,
  // while the GET below carries Authorization and no content headers.
  EXPECT_EQ(
      requests[0].header_lines,
      (std::vector<std::string>{host, "Accept: application/json", "Content-Type: application/json",
                                "Content-Length: " + std::to_string(credentials.size())}));
  EXPECT_EQ(requests[0].body, credentials);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/api/auth/get-session");
  EXPECT_EQ(requests[1].header_lines, (std::vector<std::string>{host, "Accept: application/json",
                                                                "Authorization: Bearer " + token}));
  EXPECT_EQ(requests[1].body, "");
  expect_state_untouched();
}

TEST_F(AuthExchange, ASignalRaisedBeforeTheCallSendsNothing) {
  client::auth::OperationGuard guard = begin(common::parse_request_id(kRequestId));
  // Raises the signal by request id and epoch before the task runs. The exchange then ends with
  // auth_cancelled, with no connection made and no HTTP client created for any route.
  ASSERT_TRUE(client::auth::auth_cancel_impl(*state_, {kRequestId, epoch_}));
  EXPECT_EQ(outcome(run(runtime_, request(guard, AuthOp::username, "{}", std::nullopt, 10s))),
            "error: auth_cancelled");
  EXPECT_TRUE(double_.connections().empty());
  EXPECT_TRUE(state_->clients().routes().empty());
}

TEST_F(AuthExchange, ASignalRaisedWhileTheAnswerIsHeldEndsTheExchangeAndItsConnection) {
  // The double takes the request but never answers, so only cancellation or the 10 s deadline can
  // end the exchange.
  script(AuthOp::session, {{"hold", "never"}});
  client::auth::OperationGuard guard = begin(common::parse_request_id(kRequestId));
  // The promise is held in a shared_ptr because the completion callback is copied into spawn and
  // runs on the runtime's side.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answered = done->get_future();
  runtime_.spawn(request(guard, AuthOp::session, std::nullopt, kToken, 10s),
                 [done](kit::Expected<AuthHttpResult, kit::TaskError> result) {
                   done->set_value(result ? outcome(*result) : "task failed");
                 });
  // Waiting until the double has the request makes sure the signal lands during the exchange, not
  // before it starts.
  ASSERT_TRUE(double_.wait_requests(1));
  ASSERT_TRUE(client::auth::auth_cancel_impl(*state_, {kRequestId, epoch_}));
  // Should the signal not end it, the exchange's own 10 s would, with another outcome.
  ASSERT_EQ(answered.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(answered.get(), "error: auth_cancelled");
  // The double must see the exchange's connection closed, not just the task end.
  EXPECT_TRUE(double_.wait_closed(0));
}

}  // namespace
