// The sign-in commands through the dispatcher: auth_cancel's table, and every command of the
// sign-in and service API families with the services failed at start-up.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "client_test_support.h"
#include "neighbour_test_support.h"

namespace {

using client_test::call;
using client_test::describe;
using client_test::json_payload;
using client_test::TestApp;

const std::string kId = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f";
const std::string kUnavailable = R"(rejected "auth_transport_unavailable")";
const std::string kRejected = R"(rejected "auth_request_rejected")";
const std::string kStale = R"(rejected "auth_stale_operation")";

std::string cancel_args(const std::string& id, std::uint32_t epoch) {
  return R"({"request":{"requestId":")" + id + R"(","authEpoch":)" + std::to_string(epoch) + "}}";
}

std::string api_request_args(const std::string& id, std::uint32_t epoch, const std::string& path,
                             const std::string& more = "") {
  return R"({"request":{"schemaVersion":1,"requestId":")" + id + R"(","authEpoch":)" +
         std::to_string(epoch) + R"(,"method":"GET","path":")" + path + R"(","bodyJson":null)" +
         more + "}}";
}

std::string cancel(TestApp& t, const std::string& args) {
  return describe(call(*t.app, "main", "auth_cancel", json_payload(args)));
}

std::shared_ptr<client::auth::AuthState> auth_state_of(TestApp& t) {
  return t.app->state<client::NativeServices>()->clients()->auth_state;
}

// Request ids that are not the 36-byte hyphenated UUID form.
const std::string kMalformedIds[] = {
    "{" + kId + "}",                     // braces
    "3f2b8c1e9d4a4f6b8e2c1a7d5b9c0e3f",  // no hyphens
    kId + " ",                           // a trailing space
    kId.substr(0, 35),                   // 35 bytes
    kId + "f",                           // 37 bytes
};

// The first epoch begun through the command, and an operation pending under kId in it.
class AuthCancelPending : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(describe(call(*t.app, "main", "auth_begin", json_payload("{}"))), "value 1");
    auto begun = client::auth::begin_auth_operation(state, 1, common::parse_request_id(kId));
    ASSERT_TRUE(begun.has_value());
    op.emplace(std::move(*begun));
  }

  TestApp t = client_test::make_test_app();
  std::shared_ptr<client::auth::AuthState> state = auth_state_of(t);
  std::optional<client::auth::OperationGuard> op;
};

TEST_F(AuthCancelPending, RaisesTheOperationUntilItEnds) {
  // Raised twice while pending; the entry stays for the operation to end on.
  EXPECT_EQ(cancel(t, cancel_args(kId, 1)), "value null");
  EXPECT_EQ(cancel(t, cancel_args(kId, 1)), "value null");
  EXPECT_TRUE(op->cancelled().is_raised());
  EXPECT_EQ(state->lock_state().lock()->pending.size(), 1u);
  {
    auto guard = state->lock_state().lock();
    auto finished = client::auth::finish_auth_operation(*guard, 1, op->key());
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().text(), "auth_cancelled");
  }
  EXPECT_EQ(cancel(t, cancel_args(kId, 1)), kRejected);

  // Any letter case names the same operation; an internal operation has no request id.
  auto again = client::auth::begin_auth_operation(state, 1, common::parse_request_id(kId));
  ASSERT_TRUE(again.has_value());
  std::string upper = kId;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(cancel(t, cancel_args(upper, 1)), "value null");
  EXPECT_TRUE(again->cancelled().is_raised());
  auto internal = client::auth::begin_auth_operation(state, 1, std::nullopt);
  ASSERT_TRUE(internal.has_value());
  EXPECT_EQ(cancel(t, cancel_args("7d0c8f5e-2b1a-4c3d-9e8f-0a1b2c3d4e5f", 1)), kRejected);
  EXPECT_FALSE(internal->cancelled().is_raised());
}

TEST(AuthCancel, BadIdsAreRejectedBeforeTheLockAndEpochsMustBeCurrent) {
  auto t = client_test::make_test_app();
  auto state = auth_state_of(t);
  for (const std::string& id : kMalformedIds) {
    EXPECT_EQ(cancel(t, cancel_args(id, 1)), kRejected) << id;
  }
  // No epoch begun, then an old one.
  EXPECT_EQ(cancel(t, cancel_args(kId, 0)), kStale);
  EXPECT_EQ(cancel(t, cancel_args(kId, 1)), kStale);
  ASSERT_EQ(describe(call(*t.app, "main", "auth_begin", json_payload("{}"))), "value 1");
  ASSERT_EQ(describe(call(*t.app, "main", "auth_begin", json_payload("{}"))), "value 2");
  EXPECT_EQ(cancel(t, cancel_args(kId, 1)), kStale);
  EXPECT_EQ(cancel(t, cancel_args(kId, 2)), kRejected);  // nothing pending
  // A closed state refuses every epoch, its last one too.
  state->lock_state().lock()->auth_epoch = client::auth::kLastAuthEpoch;
  ASSERT_EQ(describe(call(*t.app, "main", "auth_begin", json_payload("{}"))), kStale);
  EXPECT_EQ(cancel(t, cancel_args(kId, client::auth::kLastAuthEpoch)), kStale);

  // With the lock poisoned the id is still judged first.
  neighbour_test::poison(state->lock_state());
  for (const std::string& id : kMalformedIds) {
    EXPECT_EQ(cancel(t, cancel_args(id, 2)), kRejected) << id;
  }
  EXPECT_EQ(cancel(t, cancel_args(kId, 2)), kUnavailable);
}

TEST_F(AuthCancelPending, ARequestThatDoesNotReadIsRefusedAndNothingRuns) {
  const std::string cases[] = {
      R"({"request":{"requestId":")" + kId + R"(","authEpoch":1,"schemaVersion":1}})",
      R"({"request":{"requestId":")" + kId + R"("}})",
      R"({"request":{"authEpoch":1}})",
      R"({"request":[")" + kId + R"(",1]})",  // the array form is not taken
      R"({"request":{"requestId":")" + kId + R"(","authEpoch":-1}})",
      R"({"request":{"requestId":")" + kId + R"(","authEpoch":4294967296}})",
      R"({"request":{"requestId":")" + kId + R"(","authEpoch":1.0}})",
      R"({"request":{"requestId":7,"authEpoch":1}})",
      R"({})",
  };
  for (const std::string& args : cases) {
    const std::string answer = cancel(t, args);
    EXPECT_TRUE(answer.starts_with("refused ")) << args << " -> " << answer;
  }
  EXPECT_FALSE(op->cancelled().is_raised());
}

// Every command of the sign-in and service API families answers "auth_transport_unavailable"
// when the services failed at start-up, after its request was read and before anything else.
TEST(FailedServices, EverySignInAndServiceApiCommandAnswersTransportUnavailable) {
  client::auth::AuthConfig broken;
  broken.endpoint = "not a url";
  auto t = client_test::make_test_app(client::client_builder(broken));
  ASSERT_FALSE(t.app->state<client::NativeServices>()->is_ready());
  struct Case {
    const char* command;
    std::string args;
    std::string answer;
  };
  const Case cases[] = {
      {"auth_begin", "{}", kUnavailable},
      {"auth_invalidate", "{}", kUnavailable},
      {"auth_cancel", cancel_args(kId, 1), kUnavailable},
      {"auth_cancel", cancel_args(kMalformedIds[0], 0), kUnavailable},
      {"api_cancel", R"({"request":{"requestId":")" + kId + R"(","authEpoch":1}})", kUnavailable},
      {"api_cancel", R"({"request":{"requestId":"x","authEpoch":0}})", kUnavailable},
      {"api_request", api_request_args(kId, 1, "/api/models"), kUnavailable},
      {"api_request", api_request_args("x", 0, "/api/models?x=1"), kUnavailable},
      {"auth_store_load", "{}", kUnavailable},
      {"auth_store_save", R"({"request":{"authEpoch":1,"token":"abcdefghijklmnopqrstu"}})",
       kUnavailable},
      {"auth_store_save", R"({"request":{"authEpoch":0,"token":""}})", kUnavailable},
      {"auth_store_clear", "{}", kUnavailable},
      {"auth_fetch",
       R"({"request":{"schemaVersion":1,"op":"session","requestId":")" + kId +
           R"(","authEpoch":1,"bodyJson":null,"bearer":"abcdefghijklmnopqrstu"}})",
       kUnavailable},
      {"auth_fetch",
       R"({"request":{"schemaVersion":2,"op":"logout","requestId":"x","authEpoch":0,)"
       R"("bodyJson":"[]","bearer":null}})",
       kUnavailable},
      {"auth_install",
       R"({"request":{"authEpoch":1,"token":"abcdefghijklmnopqrstu","expectedSubject":"marlect:u"}})",
       kUnavailable},
      {"auth_install", R"({"request":{"authEpoch":0,"token":"","expectedSubject":""}})",
       kUnavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(call(*t.app, "main", c.command, json_payload(c.args))), c.answer)
        << c.command << " " << c.args;
  }
  EXPECT_TRUE(describe(call(*t.app, "main", "api_request",
                            json_payload(api_request_args(kId, 1, "/api/models", R"(,"x":1)"))))
                  .starts_with("refused "));
  // The request is read first: one that does not read is the argument refusal.
  EXPECT_TRUE(cancel(t, R"({"request":{"requestId":"x"}})").starts_with("refused "));
  EXPECT_TRUE(describe(call(*t.app, "main", "auth_install",
                            json_payload(R"({"request":{"authEpoch":1,"token":""}})")))
                  .starts_with("refused "));
}

// The service API commands from the main window, with the services ready: refusals that need
// no network, and requests that do not read.
TEST(ApiCommands, RefusalsThroughTheDispatcher) {
  auto t = client_test::make_test_app();
  ASSERT_EQ(describe(call(*t.app, "main", "auth_begin", json_payload("{}"))), "value 1");
  const auto answer = [&](const char* command, const std::string& args) {
    return describe(call(*t.app, "main", command, json_payload(args)));
  };
  EXPECT_EQ(answer("api_request", api_request_args(kId, 1, "/api/models?x=1")),
            R"(rejected "api_request_rejected")");
  EXPECT_EQ(answer("api_request", api_request_args(kId, 1, "/api/models")),
            R"(rejected "api_not_authenticated")");
  EXPECT_EQ(answer("api_cancel", R"({"request":{"requestId":"x","authEpoch":1}})"),
            R"(rejected "api_stale_operation")");
  EXPECT_EQ(answer("api_cancel", R"({"request":{"requestId":")" + kId + R"(","authEpoch":1}})"),
            "value null");
  // The array form reads as the same record.
  EXPECT_EQ(answer("api_request",
                   R"({"request":[1,")" + kId + R"(",1,"GET","/api/models?x=1",null]})"),
            R"(rejected "api_request_rejected")");
  const std::string unread[] = {
      api_request_args(kId, 1, "/api/models", R"(,"x":1)"),
      R"({"request":{"schemaVersion":1,"requestId":")" + kId +
          R"(","authEpoch":1,"method":"GET","path":"/api/models"}})",  // bodyJson left out
      R"({"request":[1,")" + kId + R"(",1,"GET","/api/models"]})",
      R"({"request":{"schemaVersion":256,"requestId":")" + kId +
          R"(","authEpoch":1,"method":"GET","path":"/api/models","bodyJson":null}})",
  };
  for (const std::string& args : unread) {
    EXPECT_TRUE(answer("api_request", args).starts_with("refused ")) << args;
  }
  EXPECT_TRUE(answer("api_cancel", R"({"request":{"requestId":")" + kId +
                                       R"(","authEpoch":1,"x":1}})")
                  .starts_with("refused "));
}

}  // namespace
