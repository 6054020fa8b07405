// The whole sign-in road as the page walks it, every step a command through the dispatcher, in
// applications built as start-up builds them with their services pointed at the service double:
// sign in, install, save; then, in a second application over the same data folder (a restart),
// load, install again, use, sign out, invalidate and clear. Runs only under the private-keyring
// wrapper, which also gives it a private XDG data home.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "client_test_support.h"
#include "credentials/dpapi_token_store.h"
#include "keyring_test_support.h"
#include "service_double.h"
#include "signin_test_support.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;

// The double's one user.
const std::string kSubject = "marlect:usr_" + [] {
  std::string id;
  for (int i = 0; i < 20; ++i) {
    id += "a1";
  }
  return id;
}();
const std::string kIdentity =
    R"({"subject":")" + kSubject +
    R"(","displayName":"Ann","email":"ann@example.test","provider":"marlect"})";
const std::string kId = "0d7c6e52-3b1a-4f8e-9c2d-5a4b3c2d1e0f";
const std::string kNull = "value null";

// One application instance, as start-up builds it, over the service double.
struct Instance {
  explicit Instance(const test_support::ServiceDouble& double_)
      : t(signin_test::app_over_double(double_)), auth(signin_test::auth_state_of(t)) {}

  std::string run(const std::string& command, const std::string& args = "{}") {
    return client_test::describe(
        client_test::call(*t.app, "main", command, client_test::json_payload(args)));
  }

  // A resolved call's value; the test fails on anything else.
  nlohmann::json value(const std::string& command, const std::string& args) {
    const std::string answer = run(command, args);
    EXPECT_TRUE(answer.starts_with("value ")) << command << " -> " << answer;
    return answer.starts_with("value ") ? nlohmann::json::parse(answer.substr(6))
                                        : nlohmann::json();
  }

  nlohmann::json fetch(const std::string& op, const nlohmann::json& body_json,
                       const nlohmann::json& bearer, std::uint32_t epoch) {
    const nlohmann::ordered_json request{{"schemaVersion", 1},    {"op", op},
                                         {"requestId", kId},      {"authEpoch", epoch},
                                         {"bodyJson", body_json}, {"bearer", bearer}};
    return value("auth_fetch", nlohmann::ordered_json{{"request", request}}.dump());
  }

  std::string install(std::uint32_t epoch, const std::string& token) {
    return run(
        "auth_install",
        nlohmann::ordered_json{
            {"request", {{"authEpoch", epoch}, {"token", token}, {"expectedSubject", kSubject}}}}
            .dump());
  }

  client_test::TestApp t;
  std::shared_ptr<client::auth::AuthState> auth;
};

class SignInRoad : public platform::secrets::testing::UnderWrapper {
 protected:
  SignInRoad() : UnderWrapper("keyring") {}

  test_support::TempFolder folder_;
  test_support::ServiceDouble double_{folder_.path()};
};

TEST_F(SignInRoad, SignInSaveRestartLoadInstallSignOut) {
  std::string token;
  std::string token_file;
  {
    Instance first(double_);
    token_file = client::credentials::token_file_path(first.t.app->identifier()).value();
    ASSERT_EQ(first.run("auth_begin"), "value 1");
    const nlohmann::json signed_in = first.fetch(
        "username", R"({"username":"ann","password":"correct-horse-1","rememberMe":true})", nullptr,
        1);
    ASSERT_EQ(signed_in["status"], 200) << signed_in;
    ASSERT_TRUE(signed_in["setAuthToken"].is_string()) << signed_in;
    token = signed_in["setAuthToken"].get<std::string>();
    ASSERT_EQ(first.install(1, token), "value " + kIdentity);
    ASSERT_EQ(
        first.run("auth_store_save", R"({"request":{"authEpoch":1,"token":")" + token + "\"}}"),
        kNull);
  }
  ASSERT_TRUE(std::filesystem::exists(token_file));

  // The restart: a new application with managed states of its own, over the same data folder.
  Instance second(double_);
  EXPECT_EQ(second.run("auth_store_load"), "value \"" + token + "\"");
  ASSERT_EQ(second.run("auth_begin"), "value 1");
  ASSERT_EQ(second.install(1, token), "value " + kIdentity);
  auto bearer = client::auth::current_bearer(*second.auth);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->token, token);
  EXPECT_EQ(bearer->auth_epoch, 1u);

  const nlohmann::json signed_out = second.fetch("logout", "{}", token, 1);
  EXPECT_EQ(signed_out["status"], 200) << signed_out;
  EXPECT_EQ(second.run("auth_invalidate"), "value 2");
  EXPECT_EQ(client::auth::current_bearer(*second.auth).error(), client::auth::kAuthSessionExpired);
  // The service ended the session too: the token no longer installs.
  ASSERT_EQ(second.run("auth_begin"), "value 3");
  EXPECT_EQ(second.install(3, token), R"(rejected "auth_session_expired")");

  EXPECT_EQ(second.run("auth_store_clear"), kNull);
  EXPECT_FALSE(std::filesystem::exists(token_file));
  EXPECT_EQ(second.run("auth_store_load"), kNull);
}

}  // namespace
