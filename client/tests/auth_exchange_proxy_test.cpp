// The sign-in exchange on the program's own road: the process-wide proxy selection over the real
// resolver, which takes https_proxy from the environment (a tinyproxy of this test, set before
// the resolver is first built), to the service double at "https://[::ffff:127.0.0.1]:PORT", a
// target that is no loopback target and so goes through the resolver. The client writes the
// address in its shortest form, [::ffff:7f00:1].
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/auth/auth_request.h"
#include "api/auth/auth_state.h"
#include "network_test_support.h"
#include "proxy_peers.h"
#include "service_double.h"
#include "temp_folder.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;
using client::auth::AuthHttpResult;
using client::auth::AuthOp;

std::string subfolder(const std::string& root, const std::string& name) {
  const std::string path = root + "/" + name;
  std::filesystem::create_directory(path);
  return path;
}

TEST(AuthExchangeThroughTinyproxy, SignInAndSessionTakeTheResolvedProxy) {
  test_support::TempFolder folder;
  test_support::ServiceDouble service(subfolder(folder.path(), "double"));
  test_support::Tinyproxy tinyproxy(subfolder(folder.path(), "tinyproxy"));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(tinyproxy.port());
  // The only proxy variable of this private environment; the resolver reads it when it is built.
  ASSERT_EQ(std::getenv("https_proxy"), nullptr);
  ASSERT_EQ(::setenv("https_proxy", proxy.c_str(), 1), 0);

  client::auth::AuthConfig config;
  config.endpoint = "https://[::ffff:127.0.0.1]:" + std::to_string(service.https_port());
  config.extra_trusted_pem = test_support::test_pki().ca_cert;
  auto state = client::auth::new_auth_state(config);
  ASSERT_TRUE(state);
  auto epoch = client::auth::rotate_auth_epoch(**state);
  ASSERT_TRUE(epoch);
  kit::Runtime runtime(network_test::test_runtime());

  const auto exchange = [&](AuthOp op, std::optional<std::string> body,
                            std::optional<std::string> bearer) {
    auto guard = client::auth::begin_auth_operation(*state, *epoch, std::nullopt);
    if (!guard) {
      throw std::runtime_error("no operation");
    }
    return network_test::run(runtime, client::auth::auth_request(
                                          op, std::move(body), std::move(bearer),
                                          guard->cancelled(), (*state)->fetch_deadline(), *state));
  };
  AuthHttpResult signed_in = exchange(
      AuthOp::username, R"({"username":"ann","password":"correct-horse-1"})", std::nullopt);
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  ASSERT_TRUE(signed_in->set_auth_token);
  AuthHttpResult session = exchange(AuthOp::session, std::nullopt, *signed_in->set_auth_token);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->status, 200);

  const std::string connect =
      "CONNECT [::ffff:7f00:1]:" + std::to_string(service.https_port()) + " HTTP/1.1";
  const std::string log = tinyproxy.log();
  const std::size_t first = log.find(connect);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(connect, first + 1), std::string::npos) << "one CONNECT per exchange";
  const std::vector<test_support::ServiceDouble::Request> requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/api/auth/get-session");
  EXPECT_EQ(requests[1].header_lines.at(0),
            "Host: [::ffff:7f00:1]:" + std::to_string(service.https_port()));
  // One client, for the proxy's route, carried both.
  EXPECT_EQ((*state)->clients().routes(), std::vector<std::optional<std::string>>{proxy + "/"});
}

}  // namespace
