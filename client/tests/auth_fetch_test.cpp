// auth_fetch: validate_auth_body and looks_like_email as tables, the request reader's refusals,
// and the command against the service double over TLS on 127.0.0.1: through the dispatcher as
// the page calls it, and, for the races with auth_cancel and auth_begin, on its own runtime.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/auth/auth_cancel.h"
#include "api/auth/auth_fetch.h"
#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "client_test_support.h"
#include "common/json_reader.h"
#include "network_test_support.h"
#include "service_double.h"
#include "signin_test_support.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using client::auth::AuthHttpRequest;
using client::auth::AuthHttpResult;
using client::auth::AuthOp;
using network_test::run;
using test_support::ServiceDouble;

// Lower-case, hyphenated request id used by default. The tables expect the same UUID in upper case
// to be accepted, and the pending-request check treats it as the same key.
const std::string kId = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// A bearer of the shape the validator accepts. In the tables, "short" and a value holding a space
// are refused as bearers.
const std::string kToken = "tok-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kOk = "ok";
// Error text for a malformed request. The table expects it for schema, id, bearer and
// body-presence failures, and for every body failure of ops other than username.
const std::string kRejected = "auth_request_rejected";
// Error text the table expects only when a username sign-in body fails its own rules.
const std::string kInvalid = "auth_invalid_credentials";

// Concatenates `piece` `times` times. Zero gives an empty string, which the name-length rows never
// use.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

const std::string kCjk = "\xE5\xAD\x97";           // U+5B57, one unit
const std::string kEmoji = "\xF0\x9F\x98\x80";     // U+1F600, two units
const std::string kBom = "\xEF\xBB\xBF";           // U+FEFF
const std::string kNextLine = "\xC2\x85";          // U+0085
const std::string kFullWidthOne = "\xEF\xBC\x91";  // U+FF11

// ordered_json keeps keys in insertion order and dump() writes compact text. Built bodies are
// therefore byte-stable, and the byte-for-byte comparison of the sent body depends on this.
std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump();
}

// rememberMe is always true because the table expects false, missing or non-boolean values to fail
// with kInvalid.
std::string username_body(const std::string& name, const std::string& password = "pw") {
  return json_text({{"username", name}, {"password", password}, {"rememberMe", true}});
}

// The fixed address "a@b" passes looks_like_email, so email rows fail only on the field under
// test.
std::string email_body(const std::string& password) {
  return json_text({{"email", "a@b"}, {"password", password}, {"rememberMe", true}});
}

// The default password has 8 bytes, the shortest the signup rows accept (7 fails, 8 passes).
std::string signup_body(const std::string& name, const std::string& password = "password") {
  return json_text({{"name", name}, {"email", "a@b"}, {"password", password}});
}

// Only "email-verification" in exactly that case, with no trailing space, is accepted as the type.
std::string sendotp_body(const std::string& type) {
  return json_text({{"email", "a@b"}, {"type", type}});
}

// The OTP must be exactly six ASCII digits. "012345" passes, while 5 or 7 digits, a letter, or six
// full-width digits fail.
std::string verifyotp_body(const std::string& otp) {
  return json_text({{"email", "a@b"}, {"otp", otp}});
}

// A body padded with trailing spaces (which the reader allows) to exactly `size` bytes.
std::string padded(std::string body, std::size_t size) {
  // resize pads with spaces up to `size`. A body longer than `size` would be truncated instead, so
  // callers pass a size at least the body's length.
  body.resize(size, ' ');
  return body;
}

AuthHttpRequest request(AuthOp op, std::optional<std::string> body,
                        std::optional<std::string> bearer = std::nullopt,
                        const std::string& id = kId, std::uint8_t schema = 1) {
  // Aggregate order is schema, op, id, authEpoch, body, bearer. The epoch is fixed at 1 here, and
  // start_fetch overrides it afterwards.
  return AuthHttpRequest{schema, op, id, 1, std::move(body), std::move(bearer)};
}

// Turns the validator's result into "ok" or the error's text, so each row compares a single
// string.
std::string verdict(const AuthHttpRequest& r) {
  auto id = client::auth::validate_auth_body(r);
  return id ? kOk : std::string(id.error().text());
}

// Rows are grouped by op, and some rows prove precedence. "the id before the username rules" has
// both a bad id and a blank name and yields kRejected, not kInvalid, so the id is checked first.
// Name limits fit 128 UTF-16 units: 128 CJK (one unit each) pass and 129 fail; 64 emoji (two units
// each, 128) pass and 65 fail.
TEST(ValidateAuthBody, TheRulesInTheirOrder) {
  struct Row {
    const char* name;
    AuthHttpRequest request;
    std::string expected;
  };
  // A username body that passes every rule, reused by the schema, size and id rows.
  const std::string good = username_body("ann");
  // Size rows: a body padded to 4096 bytes passes and 4097 fails for both username and email. The
  // failure is kRejected even for username, so size is checked before the body's own rules.
  const Row rows[] = {
      {"schema version 2", request(AuthOp::username, good, std::nullopt, kId, 2), kRejected},
      {"schema version 0", request(AuthOp::username, good, std::nullopt, kId, 0), kRejected},
      {"4096 bytes", request(AuthOp::username, padded(good, 4096)), kOk},
      {"4097 bytes, username", request(AuthOp::username, padded(good, 4097)), kRejected},
      {"4097 bytes, email", request(AuthOp::email, padded(email_body("pw"), 4097)), kRejected},
      {"upper-case id",
       request(AuthOp::username, good, std::nullopt, "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B"), kOk},
      {"all-zero id",
       request(AuthOp::username, good, std::nullopt, "00000000-0000-0000-0000-000000000000"), kOk},
      {"braced id", request(AuthOp::username, good, std::nullopt, "{" + kId + "}"), kRejected},
      {"id without hyphens",
       request(AuthOp::username, good, std::nullopt, "6f1c2b3a4d5e4f608a7b9c0d1e2f3a4b"),
       kRejected},
      {"id with a trailing space", request(AuthOp::username, good, std::nullopt, kId + " "),
       kRejected},
      {"the id before the username rules",
       request(AuthOp::username, username_body(" "), std::nullopt, kId + " "), kRejected},

      // username: bearer and body presence, then the body's own failures.
      {"username with a bearer", request(AuthOp::username, good, kToken), kRejected},
      {"username without a body", request(AuthOp::username, std::nullopt), kRejected},
      {"rememberMe false",
       request(AuthOp::username,
               json_text({{"username", "ann"}, {"password", "pw"}, {"rememberMe", false}})),
       kInvalid},
      {"rememberMe missing",
       request(AuthOp::username, json_text({{"username", "ann"}, {"password", "pw"}})), kInvalid},
      {"rememberMe as a string",
       request(AuthOp::username,
               json_text({{"username", "ann"}, {"password", "pw"}, {"rememberMe", "true"}})),
       kInvalid},
      {"an extra key",
       request(
           AuthOp::username,
           json_text({{"username", "ann"}, {"password", "pw"}, {"rememberMe", true}, {"x", 1}})),
       kInvalid},
      {"a repeated key",
       request(AuthOp::username,
               R"({"username":"ann","username":"bob","password":"pw","rememberMe":true})"),
       kInvalid},
      {"the record as an array", request(AuthOp::username, R"(["ann","pw",true])"), kInvalid},
      {"a byte-order mark before it", request(AuthOp::username, kBom + good), kInvalid},
      {"a letter after it", request(AuthOp::username, good + "x"), kInvalid},
      {"not JSON", request(AuthOp::username, "{"), kInvalid},
      {"a name of spaces", request(AuthOp::username, username_body("   ")), kInvalid},
      {"two letters, two spaces each side", request(AuthOp::username, username_body("  ab  ")),
       kOk},
      {"128 CJK", request(AuthOp::username, username_body(repeat(kCjk, 128))), kOk},
      {"129 CJK", request(AuthOp::username, username_body(repeat(kCjk, 129))), kInvalid},
      {"64 emoji", request(AuthOp::username, username_body(repeat(kEmoji, 64))), kOk},
      {"65 emoji", request(AuthOp::username, username_body(repeat(kEmoji, 65))), kInvalid},
      {"128 CJK wrapped in U+FEFF",
       request(AuthOp::username, username_body(kBom + repeat(kCjk, 128) + kBom)), kOk},
      {"a name of U+FEFF only", request(AuthOp::username, username_body(kBom + kBom)), kInvalid},
      {"password of 512", request(AuthOp::username, username_body("ann", std::string(512, 'p'))),
       kOk},
      {"password of 513", request(AuthOp::username, username_body("ann", std::string(513, 'p'))),
       kInvalid},
      {"password of spaces is not trimmed", request(AuthOp::username, username_body("ann", " ")),
       kOk},
      {"empty password", request(AuthOp::username, username_body("ann", "")), kInvalid},

      // email and signup.
      {"email, password of 512", request(AuthOp::email, email_body(std::string(512, 'p'))), kOk},
      {"email, password of 513", request(AuthOp::email, email_body(std::string(513, 'p'))),
       kRejected},
      {"email with a bearer", request(AuthOp::email, email_body("pw"), kToken), kRejected},
      {"email with rememberMe false",
       request(AuthOp::email,
               json_text({{"email", "a@b"}, {"password", "pw"}, {"rememberMe", false}})),
       kRejected},
      {"email without an at sign",
       request(AuthOp::email,
               json_text({{"email", "ab"}, {"password", "pw"}, {"rememberMe", true}})),
       kRejected},
      {"signup, password of 7", request(AuthOp::signup, signup_body("Ann", std::string(7, 'p'))),
       kRejected},
      {"signup, password of 8", request(AuthOp::signup, signup_body("Ann", std::string(8, 'p'))),
       kOk},
      {"signup, password of 128",
       request(AuthOp::signup, signup_body("Ann", std::string(128, 'p'))), kOk},
      {"signup, password of 129",
       request(AuthOp::signup, signup_body("Ann", std::string(129, 'p'))), kRejected},
      {"signup, a name of U+FEFF only", request(AuthOp::signup, signup_body(kBom)), kOk},
      {"signup, a name of U+0085 only", request(AuthOp::signup, signup_body(kNextLine)), kRejected},
      {"signup, 128 CJK wrapped in U+0085",
       request(AuthOp::signup, signup_body(kNextLine + repeat(kCjk, 128) + kNextLine)), kOk},
      {"signup, 129 CJK", request(AuthOp::signup, signup_body(repeat(kCjk, 129))), kRejected},
      {"signup as an array", request(AuthOp::signup, R"(["Ann","a@b","password"])"), kRejected},

      // sendotp and verifyotp.
      {"sendotp", request(AuthOp::sendotp, sendotp_body("email-verification")), kOk},
      {"sendotp, type in another case",
       request(AuthOp::sendotp, sendotp_body("Email-verification")), kRejected},
      {"sendotp, type with a trailing space",
       request(AuthOp::sendotp, sendotp_body("email-verification ")), kRejected},
      {"verifyotp", request(AuthOp::verifyotp, verifyotp_body("012345")), kOk},
      {"verifyotp, 5 digits", request(AuthOp::verifyotp, verifyotp_body("12345")), kRejected},
      {"verifyotp, 7 digits", request(AuthOp::verifyotp, verifyotp_body("1234567")), kRejected},
      {"verifyotp, a letter", request(AuthOp::verifyotp, verifyotp_body("12345a")), kRejected},
      {"verifyotp, full-width digits",
       request(AuthOp::verifyotp, verifyotp_body(repeat(kFullWidthOne, 6))), kRejected},
      {"verifyotp without a body", request(AuthOp::verifyotp, std::nullopt), kRejected},

      // logout and session.
      {"logout", request(AuthOp::logout, "{}", kToken), kOk},
      {"logout, white space inside and around", request(AuthOp::logout, " {\t\n} \r\n", kToken),
       kOk},
      {"logout, an empty array", request(AuthOp::logout, "[]", kToken), kRejected},
      {"logout, null", request(AuthOp::logout, "null", kToken), kRejected},
      {"logout, one member", request(AuthOp::logout, R"({"a":1})", kToken), kRejected},
      {"logout, a letter after", request(AuthOp::logout, "{}a", kToken), kRejected},
      {"logout without a body", request(AuthOp::logout, std::nullopt, kToken), kRejected},
      {"logout without a bearer", request(AuthOp::logout, "{}"), kRejected},
      {"logout, a bearer that is no token", request(AuthOp::logout, "{}", "short"), kRejected},
      {"session", request(AuthOp::session, std::nullopt, kToken), kOk},
      {"session with an empty object", request(AuthOp::session, "{}", kToken), kRejected},
      {"session without a bearer", request(AuthOp::session, std::nullopt), kRejected},
      {"session, a bearer that is no token",
       request(AuthOp::session, std::nullopt, "tok AAAAAAAAAAAAAAAAAAAAAAAA"), kRejected},
  };
  // EXPECT rather than ASSERT, so every failing row is reported, each tagged with its name.
  for (const Row& row : rows) {
    EXPECT_EQ(verdict(row.request), row.expected) << row.name;
  }
}

// The limit is 320 bytes: "a@" plus 318 b's is 320 and passes, and 319 b's makes 321 and fails.
// Repeated or lone at signs pass. U+0085 counts as white space and U+FEFF does not.
TEST(LooksLikeEmail, OnlyAnAtSignAndNoWhiteSpace) {
  struct Row {
    std::string text;
    bool expected;
  };
  const Row rows[] = {
      {"a@b", true},
      {"a@@b", true},
      {"@", true},
      {"a b@c", false},
      {"a@b\t", false},
      {"a@b" + kNextLine, false},
      {"a@b" + kBom, true},  // U+FEFF is no Unicode white space
      {"ab", false},
      {"a@" + std::string(318, 'b'), true},
      {"a@" + std::string(319, 'b'), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(client::auth::looks_like_email(row.text), row.expected) << row.text;
  }
}

// Checks the reader of the page's request object before any validation. All six keys are required,
// even when null, and extra keys are refused.
TEST(ParseAuthFetchRequest, TakesOnlyTheSixKeysInTheirTypes) {
  // authEpoch 4294967295 is the largest uint32_t, and the refused list has 4294967296 one past it.
  const std::string fine =
      R"({"schemaVersion":1,"op":"session","requestId":"x","authEpoch":4294967295,)"
      R"("bodyJson":null,"bearer":"t"})";
  // Dereferences parse_json's result directly, so every text in this test must be well-formed
  // JSON; only the reader's refusals are under test.
  auto read = client::auth::parse_auth_fetch_request(*common::parse_json(fine));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->op, AuthOp::session);
  EXPECT_EQ(read->auth_epoch, 4294967295u);
  EXPECT_FALSE(read->body_json);
  EXPECT_EQ(read->bearer, "t");

  // In order: a string schema, 256 (past one byte), the float 1.0, a negative and an overflowing
  // epoch, a missing bearer, a missing bodyJson, an extra key, an op in another case, an op as an
  // object, bodyJson as an object rather than text or null, and the positional array form.
  const std::string refused[] = {
      R"({"schemaVersion":"1","op":"session","requestId":"x","authEpoch":1,"bodyJson":null,"bearer":null})",
      R"({"schemaVersion":256,"op":"session","requestId":"x","authEpoch":1,"bodyJson":null,"bearer":null})",
      R"({"schemaVersion":1.0,"op":"session","requestId":"x","authEpoch":1,"bodyJson":null,"bearer":null})",
      R"({"schemaVersion":1,"op":"session","requestId":"x","authEpoch":-1,"bodyJson":null,"bearer":null})",
      R"({"schemaVersion":1,"op":"session","requestId":"x","authEpoch":4294967296,"bodyJson":null,"bearer":null})",
      R"({"schemaVersion":1,"op":"session","requestId":"x","authEpoch":1,"bodyJson":null})",
      R"({"schemaVersion":1,"op":"session","requestId":"x","authEpoch":1,"bearer":null})",
      R"({"schemaVersion":1,"op":"session","requestId":"x","authEpoch":1,"bodyJson":null,"bearer":null,"x":1})",
      R"({"schemaVersion":1,"op":"Session","requestId":"x","authEpoch":1,"bodyJson":null,"bearer":null})",
      R"({"schemaVersion":1,"op":{"session":null},"requestId":"x","authEpoch":1,"bodyJson":null,"bearer":null})",
      R"({"schemaVersion":1,"op":"session","requestId":"x","authEpoch":1,"bodyJson":{},"bearer":null})",
      R"([1,"session","x",1,null,null])",
  };
  // Each text must fail to parse into a request, and the text itself tags the failure.
  for (const std::string& text : refused) {
    EXPECT_FALSE(client::auth::parse_auth_fetch_request(*common::parse_json(text))) << text;
  }
}

// The application as start-up builds it, its services pointed at the double and trusting the
// test CA, with a runtime of the test's own for the races.
class AuthFetch : public ::testing::Test {
 protected:
  // Members initialize in declaration order, not list order. folder_ and double_ are declared
  // above t_, so the double exists before the app is pointed at it, and state_ follows t_.
  AuthFetch() : t_(signin_test::app_over_double(double_)), state_(signin_test::auth_state_of(t_)) {}

  // Dispatches `name` on the "main" window, as the page would, and renders the outcome as text.
  // The tests match it by its "value ", "rejected " or "refused " prefix.
  std::string command(const std::string& name, const std::string& args) {
    return client_test::describe(
        client_test::call(*t_.app, "main", name, client_test::json_payload(args)));
  }

  // body_json and bearer are spliced in raw, so callers pass JSON text: "null", or a quoted string
  // such as nlohmann::json(body).dump().
  static std::string fetch_args(const std::string& op, const std::string& body_json,
                                const std::string& bearer, std::uint32_t epoch,
                                const std::string& id = kId) {
    return R"({"request":{"schemaVersion":1,"op":")" + op + R"(","requestId":")" + id +
           R"(","authEpoch":)" + std::to_string(epoch) + R"(,"bodyJson":)" + body_json +
           R"(,"bearer":)" + bearer + "}}";
  }

  // Scripts the double's answer to the username sign-in POST. With a null answer, the first test
  // expects status 401.
  void script_username(const nlohmann::json& answer) {
    double_.script("POST", "/api/auth/sign-in/username", answer);
  }

  // auth_fetch_impl of a username sign-in under `id`, answered through the future.
  std::future<std::string> start_fetch(std::uint32_t epoch, const std::string& id = kId) {
    // Built directly, bypassing the dispatcher and its parsing, so only validation, registration
    // and the request itself are exercised.
    AuthHttpRequest r = request(AuthOp::username, username_body("ann", "correct-horse-1"));
    r.request_id = id;
    r.auth_epoch = epoch;
    // The promise is held by a shared_ptr because the completion callback is a copyable lambda
    // that may run after start_fetch returns.
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answered = done->get_future();
    runtime_.spawn(client::auth::auth_fetch_impl(state_, std::move(r), *selection_),
                   [done](kit::Expected<AuthHttpResult, kit::TaskError> result) {
                     // Three layers: the runtime's task error, an HTTP result (its status), or the
                     // command's own error (its text, for example "auth_cancelled").
                     done->set_value(!result   ? "task failed"
                                     : *result ? "status " + std::to_string((*result)->status)
                                               : std::string((*result).error().text()));
                   });
    return answered;
  }

  // Locks the shared state and checks its pending map. Every test ends with it to prove that a
  // settled or refused fetch leaves no registered request id.
  bool nothing_pending() { return state_->lock_state().lock()->pending.empty(); }

  test_support::TempFolder folder_;
  ServiceDouble double_{folder_.path()};
  client_test::TestApp t_;
  std::shared_ptr<client::auth::AuthState> state_;
  network_test::Fixture selection_fixture_;
  // Initialized after selection_fixture_, which is declared just above and so already exists.
  std::unique_ptr<client::network::ProxySelection> selection_ = selection_fixture_.selection();
  // Declared last, so it is destroyed first, before the selection, state and double that spawned
  // tasks use.
  kit::Runtime runtime_{network_test::test_runtime()};
};

TEST_F(AuthFetch, AUsernameSignInAnswersTheServicesAnswerAsThePageReadsIt) {
  // auth_begin answers the new epoch, 1 here, which the fetch below must carry.
  ASSERT_EQ(command("auth_begin", "{}"), "value 1");
  script_username({{"headers", ServiceDouble::header_lines({{"Content-Type", "application/json"},
                                                            {"set-auth-token", kToken}})},
                   {"body", R"({"token":")" + kToken + R"("})"}});
  const std::string body = username_body("ann", "correct-horse-1");
  // bodyJson is sent as a JSON string holding the page's body text. The answer echoes the status,
  // the content type, the set-auth-token header and the raw body text.
  EXPECT_EQ(command("auth_fetch", fetch_args("username", nlohmann::json(body).dump(), "null", 1)),
            R"(value {"schemaVersion":1,"status":200,"contentType":"application/json",)"
            R"("setAuthToken":")" +
                kToken + R"(","bodyText":"{\"token\":\")" + kToken + R"(\"}"})");
  const auto requests = double_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, body);  // the page's text, byte for byte
  // Also shows that a completed fetch removes its request id.
  EXPECT_TRUE(nothing_pending());
  // The service's refusal is an answer too.
  script_username(nullptr);
  EXPECT_TRUE(
      command("auth_fetch",
              fetch_args("username", nlohmann::json(username_body("ann", "x")).dump(), "null", 1))
          .starts_with(R"(value {"schemaVersion":1,"status":401,)"));
}

TEST_F(AuthFetch, RefusedRequestsRegisterAndSendNothing) {
  ASSERT_EQ(command("auth_begin", "{}"), "value 1");
  // Escaped once more as a JSON string, so it can be spliced as bodyJson in the rows below.
  const std::string body = nlohmann::json(username_body("ann", "correct-horse-1")).dump();
  struct Row {
    std::string args;
    std::string answer;  // a prefix
  };
  // Two layers are expected: the reader's refusals ("refused ", such as a string schema, a
  // negative epoch, a missing bearer, or the array form) and the validator's rejections, which
  // carry an error code. Schema 2 parses as a number, so it reaches validation. With the current
  // epoch 1, epochs 0 and 2 are both stale.
  const Row rows[] = {
      {R"({"request":{"schemaVersion":2,"op":"username","requestId":")" + kId +
           R"(","authEpoch":1,"bodyJson":)" + body + R"(,"bearer":null}})",
       R"(rejected "auth_request_rejected")"},
      {R"({"request":{"schemaVersion":"1","op":"username","requestId":")" + kId +
           R"(","authEpoch":1,"bodyJson":)" + body + R"(,"bearer":null}})",
       "refused "},
      {R"({"request":{"schemaVersion":1,"op":"username","requestId":")" + kId +
           R"(","authEpoch":-1,"bodyJson":)" + body + R"(,"bearer":null}})",
       "refused "},
      {R"({"request":{"schemaVersion":1,"op":"username","requestId":")" + kId +
           R"(","authEpoch":1,"bodyJson":)" + body + "}}",
       "refused "},
      {R"({"request":[1,"username",")" + kId + R"(",1,)" + body + ",null]}", "refused "},
      {fetch_args("username", body, "null", 0), R"(rejected "auth_stale_operation")"},
      {fetch_args("username", body, "null", 2), R"(rejected "auth_stale_operation")"},
      {fetch_args("username", nlohmann::json(username_body(" ")).dump(), "null", 1),
       R"(rejected "auth_invalid_credentials")"},
  };
  for (const Row& row : rows) {
    const std::string answer = command("auth_fetch", row.args);
    EXPECT_TRUE(answer.starts_with(row.answer)) << row.args << " -> " << answer;
  }
  // No refused row reached the double, so every check runs before any traffic.
  EXPECT_TRUE(double_.requests().empty());
  EXPECT_TRUE(nothing_pending());
}

TEST_F(AuthFetch, AnAnswerHeldPastAuthCancelIsNeverDelivered) {
  ASSERT_EQ(command("auth_begin", "{}"), "value 1");
  // The double holds this answer under the name "answer" until released, keeping the fetch in
  // flight.
  script_username({{"hold", "answer"}});
  std::future<std::string> answered = start_fetch(1);
  // Waits until the request has reached the double, so the cancel below truly lands mid-flight.
  ASSERT_TRUE(double_.wait_requests(1));
  EXPECT_EQ(command("auth_cancel", R"({"request":{"requestId":")" + kId + R"(","authEpoch":1}})"),
            "value null");
  double_.release("answer");
  ASSERT_EQ(answered.wait_for(test_support::kPatience), std::future_status::ready);
  // The held answer still arrives after release, but the fetch reports auth_cancelled instead of
  // its status.
  EXPECT_EQ(answered.get(), "auth_cancelled");
  EXPECT_TRUE(nothing_pending());
}

TEST_F(AuthFetch, AnAnswerHeldPastAuthBeginIsNeverDelivered) {
  ASSERT_EQ(command("auth_begin", "{}"), "value 1");
  script_username({{"hold", "answer"}});
  std::future<std::string> answered = start_fetch(1);
  ASSERT_TRUE(double_.wait_requests(1));
  // A second auth_begin rotates the epoch to 2 while the epoch-1 fetch is held.
  ASSERT_EQ(command("auth_begin", "{}"), "value 2");
  double_.release("answer");
  ASSERT_EQ(answered.wait_for(test_support::kPatience), std::future_status::ready);
  const std::string outcome = answered.get();
  // Either code is accepted: which check catches the rotated epoch is left to timing.
  EXPECT_TRUE(outcome == "auth_cancelled" || outcome == "auth_stale_operation") << outcome;
  EXPECT_TRUE(nothing_pending());
}

TEST_F(AuthFetch, ASecondFetchUnderAPendingIdIsRejectedAndTheFirstGoesOn) {
  ASSERT_EQ(command("auth_begin", "{}"), "value 1");
  script_username({{"hold", "answer"}});
  std::future<std::string> first = start_fetch(1);
  ASSERT_TRUE(double_.wait_requests(1));
  // The same UUID in upper case is the same key.
  std::future<std::string> second = start_fetch(1, "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B");
  ASSERT_EQ(second.wait_for(test_support::kPatience), std::future_status::ready);
  // The duplicate is refused without being sent; only one request ever reaches the double.
  EXPECT_EQ(second.get(), "auth_request_rejected");
  script_username(nullptr);
  double_.release("answer");
  ASSERT_EQ(first.wait_for(test_support::kPatience), std::future_status::ready);
  // The first fetch is unaffected by the refused duplicate and gets the held answer's 200.
  EXPECT_EQ(first.get(), "status 200");
  EXPECT_EQ(double_.requests().size(), 1u);
  EXPECT_TRUE(nothing_pending());
}

}  // namespace
