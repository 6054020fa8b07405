// auth_install against the service double over TLS on 127.0.0.1: a table of session answers,
// the checks made before any traffic, the command through the dispatcher, and overlapping
// installations; and the strict address rule as a table.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/auth/auth_install.h"
#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "client_test_support.h"
#include "network_test_support.h"
#include "proxy_double.h"
#include "service_double.h"
#include "signin_test_support.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using client::auth::AuthIdentity;
using client::auth::AuthInstallRequest;
using test_support::ServiceDouble;

// A well-formed bearer for installing.
const std::string kToken = "tok-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// A second well-formed bearer. It is the rotated value in the set-auth-token row and the later
// installer's token in the overlap test.
const std::string kOtherToken = "tok-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
// A user id of 44 units, well under the 256-unit limit shown by the id rows.
const std::string kUserId = "usr_" + std::string(40, 'a');
// The expected subject: the provider prefix, then the user id. The prefix must match in case.
const std::string kSubject = "marlect:" + kUserId;
// Straddles the 256-unit cut in the display-name rows.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // two units
const std::string kReplacement = "\xEF\xBF\xBD";

// A session answer with a fixed session id, wrapping whatever user object the row needs.
std::string session_body(const nlohmann::ordered_json& user) {
  return nlohmann::ordered_json{{"session", {{"id", "ses_1"}}}, {"user", user}}.dump();
}

nlohmann::ordered_json ann() {
  return {{"id", kUserId}, {"name", "Ann"}, {"email", "ann@example.test"}};
}

// Builds one scripted answer for the double. content_type defaults to JSON and nullopt omits the
// header; token, when given, adds set-auth-token.
nlohmann::json answer(int status, const std::string& body,
                      const std::optional<std::string>& content_type = "application/json",
                      const std::optional<std::string>& token = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (content_type) {
    lines.emplace_back("Content-Type", *content_type);
  }
  if (token) {
    lines.emplace_back("set-auth-token", *token);
  }
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : lines) {
    headers.push_back({name, value});
  }
  // In hex: the double takes a text body as Latin-1, and names may hold any character.
  return {{"status", status}, {"headers", headers}, {"body_hex", test_support::hex(body)}};
}

// The exact text auth_identity_json should produce: subject, displayName, email only when present,
// then provider. ordered_json keeps that order, so rows compare whole strings.
std::string identity_text(const std::string& display_name,
                          const std::optional<std::string>& email = std::nullopt,
                          const std::string& subject = kSubject) {
  nlohmann::ordered_json written{{"subject", subject}, {"displayName", display_name}};
  if (email) {
    written["email"] = *email;
  }
  written["provider"] = "marlect";
  return written.dump();
}

// Renders a success as identity JSON (text starting with "{") or a failure as its error text.
std::string outcome(const common::Expected<AuthIdentity>& identity) {
  return identity ? client::auth::auth_identity_json(*identity).dump()
                  : std::string(identity.error().text());
}

class AuthInstall : public ::testing::Test {
 protected:
  // Rotates the epoch once at setup, so epoch_ is current and installs under it are not stale.
  AuthInstall()
      : t_(signin_test::app_over_double(double_)),
        state_(signin_test::auth_state_of(t_)),
        epoch_(client::auth::rotate_auth_epoch(*state_).value()) {}

  void script(const nlohmann::json& answer) {
    double_.script("GET", "/api/auth/get-session", answer);
  }

  // Spawns auth_install_impl directly on the test's runtime with {epoch, token, expected subject}.
  // The callback reports the identity or error text, or "task failed".
  std::future<std::string> start(const std::string& token, const std::string& subject) {
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answered = done->get_future();
    runtime_.spawn(client::auth::auth_install_impl(state_, {epoch_, token, subject}, *selection_),
                   [done](kit::Expected<common::Expected<AuthIdentity>, kit::TaskError> result) {
                     done->set_value(result ? outcome(*result) : "task failed");
                   });
    return answered;
  }

  // Returns "no answer" after kPatience, so a hung install fails its row instead of blocking the
  // test.
  std::string install(const std::string& token, const std::string& subject = kSubject) {
    std::future<std::string> answered = start(token, subject);
    if (answered.wait_for(test_support::kPatience) != std::future_status::ready) {
      return "no answer";
    }
    return answered.get();
  }

  std::string command(const std::string& name, const std::string& args) {
    return client_test::describe(
        client_test::call(*t_.app, "main", name, client_test::json_payload(args)));
  }

  test_support::TempFolder folder_;
  ServiceDouble double_{folder_.path()};
  client_test::TestApp t_;
  std::shared_ptr<client::auth::AuthState> state_;
  std::uint32_t epoch_ = 0;
  network_test::Fixture selection_fixture_;
  std::unique_ptr<client::network::ProxySelection> selection_ = selection_fixture_.selection();
  kit::Runtime runtime_{network_test::test_runtime()};
};

TEST_F(AuthInstall, SessionAnswers) {
  const std::string invalid = "auth_invalid_response";
  const std::string expired = "auth_session_expired";
  const std::string ann_identity = identity_text("Ann", "ann@example.test");
  const std::string id_256(256, 'u');
  const std::string id_257(257, 'u');
  struct Row {
    const char* name;
    nlohmann::json answer;
    std::string expected;
    // Defaults to kSubject. The user-id rows set it to match their longer ids, so the id length is
    // the only thing tested.
    std::string subject = kSubject;
  };
  // Status rules in the table: only 200 can succeed; 401 and 403 mean expired whatever the body;
  // 201, 204 and 500 are invalid. The content type must be JSON, case-insensitive with parameters
  // or a +json suffix; text/json and application/jsonp are refused.
  const Row rows[] = {
      {"the session of Ann", answer(200, session_body(ann())), ann_identity},
      {"204, empty", answer(204, "", std::nullopt), invalid},
      {"401", answer(401, R"({"code":"UNAUTHORIZED"})"), expired},
      {"403 with a session body", answer(403, session_body(ann())), expired},
      {"403 with no JSON at all", answer(403, "<html>", "text/html"), expired},
      {"201", answer(201, session_body(ann())), invalid},
      {"500", answer(500, session_body(ann())), invalid},
      {"a content type in upper case with a charset",
       answer(200, session_body(ann()), "Application/JSON ; charset=utf-8"), ann_identity},
      {"a +json subtype", answer(200, session_body(ann()), "application/vnd.marlect+json"),
       ann_identity},
      {"text/json", answer(200, session_body(ann()), "text/json"), invalid},
      {"application/jsonp", answer(200, session_body(ann()), "application/jsonp"), invalid},
      {"no content type", answer(200, session_body(ann()), std::nullopt), invalid},
      {"e-mail null",
       answer(200, session_body({{"id", kUserId}, {"name", "Ann"}, {"email", nullptr}})), invalid},
      {"e-mail absent", answer(200, session_body({{"id", kUserId}, {"name", "Ann"}})),
       identity_text("Ann")},
      {"e-mail malformed",
       answer(200, session_body({{"id", kUserId}, {"name", "Ann"}, {"email", "ann@example"}})),
       invalid},
      {"a repeated id whose last value is the user",
       answer(200, R"({"session":{"id":"s"},"user":{"id":"usr_other","name":"Ann","id":")" +
                       kUserId + R"("}})"),
       identity_text("Ann")},
      {"a repeated id whose first value is the user",
       answer(200, R"({"session":{"id":"s"},"user":{"id":")" + kUserId +
                       R"(","name":"Ann","id":"usr_other"}})"),
       invalid},
      {"display name: blank, then with spaces kept",
       answer(200, session_body({{"id", kUserId}, {"displayUsername", "   "}, {"name", " Ann "}})),
       identity_text(" Ann ")},
      {"display name: the user name before the e-mail",
       answer(200, session_body({{"id", kUserId},
                                 {"name", "\xE3\x80\x80"},  // U+3000 only
                                 {"username", "ann"},
                                 {"email", "ann@example.test"}})),
       identity_text("ann", "ann@example.test")},
      {"display name: the e-mail last",
       answer(200, session_body({{"id", kUserId}, {"name", 7}, {"email", "ann@example.test"}})),
       identity_text("ann@example.test", "ann@example.test")},
      {"display name: none usable",
       answer(200, session_body({{"id", kUserId}, {"displayUsername", ""}})),
       identity_text("Marlect 用户")},
      {"display name of 300 characters",
       answer(200, session_body({{"id", kUserId}, {"name", std::string(300, 'x')}})),
       identity_text(std::string(256, 'x'))},
      {"an emoji across units 256 and 257",
       answer(200, session_body({{"id", kUserId}, {"name", std::string(255, 'x') + kEmoji + "y"}})),
       identity_text(std::string(255, 'x') + kReplacement)},
      {"an emoji ending at unit 256",
       answer(200, session_body({{"id", kUserId}, {"name", std::string(254, 'x') + kEmoji + "y"}})),
       identity_text(std::string(254, 'x') + kEmoji)},
      {"a user id of 256 units", answer(200, session_body({{"id", id_256}, {"name", "Ann"}})),
       identity_text("Ann", std::nullopt, "marlect:" + id_256), "marlect:" + id_256},
      {"a user id of 257 units", answer(200, session_body({{"id", id_257}, {"name", "Ann"}})),
       invalid, "marlect:" + id_257},
      {"a session id of 257 units",
       answer(200,
              nlohmann::ordered_json{{"session", {{"id", std::string(257, 's')}}}, {"user", ann()}}
                  .dump()),
       invalid},
      {"another user", answer(200, session_body({{"id", "usr_other"}, {"name", "Ann"}})), invalid},
      {"an empty user", answer(200, session_body(nlohmann::ordered_json::object())), invalid},
      {"no session", answer(200, nlohmann::ordered_json{{"user", ann()}}.dump()), invalid},
      {"a session id that is a number",
       answer(200, nlohmann::ordered_json{{"session", {{"id", 1}}}, {"user", ann()}}.dump()),
       invalid},
      {"nested 129 deep",
       answer(200, R"({"session":{"id":"s"},"user":{"id":")" + kUserId + R"(","x":)" +
                       std::string(127, '[') + std::string(127, ']') + "}}"),
       invalid},
      {"nested 128 deep",
       answer(200, R"({"session":{"id":"s"},"user":{"id":")" + kUserId + R"(","x":)" +
                       std::string(126, '[') + std::string(126, ']') + "}}"),
       identity_text("Marlect 用户")},
      {"not JSON", answer(200, "{"), invalid},
      {"set-auth-token equal to the token",
       answer(200, session_body(ann()), "application/json", kToken), ann_identity},
      {"set-auth-token another token",
       answer(200, session_body(ann()), "application/json", kOtherToken),
       "auth_token_rotation_unverified"},
  };
  // Each row rescripts the same GET path, so every install sees only its own row's answer.
  for (const Row& row : rows) {
    script(row.answer);
    // Snapshot taken before the install, to compare against when the row fails.
    const auto before = client::auth::auth_identity_snapshot(*state_);
    const std::string got = install(kToken, row.subject);
    EXPECT_EQ(got, row.expected) << row.name;
    // Success is recognised by identity JSON, which starts with "{"; error texts never do.
    if (!got.starts_with("{")) {
      // A failure leaves whatever was installed as it was.
      const auto after = client::auth::auth_identity_snapshot(*state_);
      EXPECT_EQ(after.has_value(), before.has_value()) << row.name;
      if (before && after) {
        EXPECT_EQ(after->install_serial, before->install_serial) << row.name;
        EXPECT_EQ(after->subject, before->subject) << row.name;
      }
    }
  }
  // After all rows, no install is left registered and the epoch set in the constructor is still
  // current.
  EXPECT_TRUE(state_->lock_state().lock()->pending.empty());
  EXPECT_TRUE(client::auth::auth_epoch_is_current(*state_, epoch_));
}

TEST_F(AuthInstall, TheRequestIsCheckedBeforeAnyTraffic) {
  // The provider prefix is 8 units, so 257 units of id make 265 and 258 make 266, one past the
  // limit.
  const std::string subject_265 = "marlect:" + std::string(257, 'u');
  const std::string subject_266 = "marlect:" + std::string(258, 'u');
  // In order: a malformed token, a bare id with no prefix, the prefix in another case, and an
  // over-long subject, all refused before sending.
  EXPECT_EQ(install("short"), "auth_request_rejected");
  EXPECT_EQ(install(kToken, kUserId), "auth_request_rejected");
  EXPECT_EQ(install(kToken, "Marlect:" + kUserId), "auth_request_rejected");
  EXPECT_EQ(install(kToken, subject_266), "auth_request_rejected");
  EXPECT_TRUE(double_.requests().empty());
  // 265 units may be sent; the double's user is someone else.
  script(answer(200, session_body(ann())));
  // The 265-unit subject is sent, then fails because the answer's user id does not match it.
  EXPECT_EQ(install(kToken, subject_265), "auth_invalid_response");
  EXPECT_EQ(double_.requests().size(), 1u);
}

TEST_F(AuthInstall, TheCommandThroughTheDispatcher) {
  // A token the double issued, as the page would hand it on after signing in.
  const std::string epoch = std::to_string(epoch_);
  // epoch_ is current, so the first two rows succeed. The array row shows auth_install also reads
  // the positional form [epoch, token, subject].
  const std::string args_prefix = R"({"request":{"authEpoch":)" + epoch;
  struct Row {
    std::string args;
    std::string answer;  // a prefix
  };
  // One scripted answer serves both successful rows.
  script(answer(200, session_body(ann())));
  const Row rows[] = {
      {args_prefix + R"(,"token":")" + kToken + R"(","expectedSubject":")" + kSubject + "\"}}",
       "value " + identity_text("Ann", "ann@example.test")},
      {R"({"request":[)" + epoch + R"(,")" + kToken + R"(",")" + kSubject + "\"]}",
       "value " + identity_text("Ann", "ann@example.test")},
      {args_prefix + R"(,"token":")" + kToken + "\"}}", "refused "},
      {args_prefix + R"(,"token":")" + kToken + R"(","expectedSubject":")" + kSubject +
           R"(","x":1}})",
       "refused "},
      {R"({"request":{"authEpoch":-1,"token":")" + kToken + R"(","expectedSubject":")" + kSubject +
           "\"}}",
       "refused "},
      {R"({"request":{"authEpoch":0,"token":")" + kToken + R"(","expectedSubject":")" + kSubject +
           "\"}}",
       R"(rejected "auth_stale_operation")"},
  };
  for (const Row& row : rows) {
    const std::string got = command("auth_install", row.args);
    EXPECT_TRUE(got.starts_with(row.answer)) << row.args << " -> " << got;
  }
  // Only the two successful rows sent requests. The refused rows and the stale epoch 0 sent
  // nothing.
  EXPECT_EQ(double_.requests().size(), 2u);
  // The last successful install left kToken as the current bearer.
  EXPECT_EQ(client::auth::current_bearer(*state_)->token, kToken);
}

// Of two installs for one epoch the one begun last installs, whichever answer comes first.
TEST_F(AuthInstall, TheInstallBegunLastWins) {
  // Round 1 releases the first install's answer first, and round 2 releases the second's first.
  for (const bool first_answers_first : {true, false}) {
    // A released hold stays open: each round holds under names of its own.
    const std::string round = first_answers_first ? "1" : "2";
    // Both installs in a round get Ann's session, so only the order in which they began decides
    // the result.
    nlohmann::json held = answer(200, session_body(ann()));
    held["hold"] = "first" + round;
    script(held);
    std::future<std::string> first = start(kToken, kSubject);
    // The double's count of requests spans rounds: round 2 waits for 3 and then 4 because round 1
    // already sent 2.
    ASSERT_TRUE(double_.wait_requests(first_answers_first ? 1 : 3));
    held["hold"] = "second" + round;
    script(held);
    std::future<std::string> second = start(kOtherToken, kSubject);
    ASSERT_TRUE(double_.wait_requests(first_answers_first ? 2 : 4));
    // References select which future's answer is released first, so both orders share the checks
    // below.
    std::future<std::string>& early = first_answers_first ? first : second;
    std::future<std::string>& late = first_answers_first ? second : first;
    double_.release((first_answers_first ? "first" : "second") + round);
    ASSERT_EQ(early.wait_for(test_support::kPatience), std::future_status::ready);
    double_.release((first_answers_first ? "second" : "first") + round);
    ASSERT_EQ(late.wait_for(test_support::kPatience), std::future_status::ready);
    // The first install reports stale whichever answer comes first, and its token never becomes
    // the bearer.
    EXPECT_EQ(first.get(), "auth_stale_operation") << round;
    EXPECT_EQ(second.get(), identity_text("Ann", "ann@example.test")) << round;
    EXPECT_EQ(client::auth::current_bearer(*state_)->token, kOtherToken) << round;
    // Each round then starts under a fresh epoch.
    epoch_ = client::auth::rotate_auth_epoch(*state_).value();
  }
}

// The local part allows apostrophes, plus signs, underscores and single dots, but a dot or
// apostrophe cannot start or end it. Domain labels cannot start with a hyphen or be empty, and the
// last label needs two or more letters. Non-ASCII and spaces fail. 64 + 1 + 250 + 5 bytes is 320
// and passes; 321 fails.
TEST(IsValidEmail, TheStrictRule) {
  struct Row {
    std::string text;
    bool expected;
  };
  const Row rows[] = {
      {"o'neil+tag@mail.example.com", true},
      {"ann_@example.test", true},
      {"a-b.c@x-y.example.io", true},
      {"ann@example.test", true},
      {"an..n@example.test", false},
      {"ann@example..test", false},
      {".ann@example.test", false},
      {"ann.@example.test", false},
      {"ann'@example.test", false},
      {"ann@@example.test", false},
      {"a@nn@example.test", false},
      {"@example.test", false},
      {"ann@example.t", false},
      {"ann@example.t1", false},
      {"ann@-example.test", false},
      {"ann@.example.test", false},
      {"ann@example.test.", false},
      {"ann@example", false},
      {"ann@", false},
      {"ann", false},
      {"\xC3\xA4nn@example.test", false},
      {"ann @example.test", false},
      {std::string(64, 'a') + "@" + std::string(250, 'b') + ".test", true},   // 320 bytes
      {std::string(64, 'a') + "@" + std::string(251, 'b') + ".test", false},  // 321 bytes
  };
  // Each address tags its own failure, so all rows are checked in one run.
  for (const Row& row : rows) {
    EXPECT_EQ(client::auth::is_valid_email(row.text), row.expected) << row.text;
  }
}

}  // namespace
