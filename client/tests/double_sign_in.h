// Signing in as the service double's user through the real exchange, for the tests of what a
// signed-in client sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "api/auth/auth_request.h"
#include "api/auth/auth_state.h"
#include "network_test_support.h"

namespace double_sign_in {

// Installs the session of the double's user "ann" at `epoch`; a failed step fails the test.
inline void sign_in_as_ann(kit::Runtime& runtime,
                           const std::shared_ptr<client::auth::AuthState>& state,
                           std::uint32_t epoch, client::network::ProxySelection& selection) {
  using namespace std::chrono_literals;
  auto guard = client::auth::begin_auth_operation(state, epoch, std::nullopt);
  ASSERT_TRUE(guard);
  auto signed_in = network_test::run(
      runtime, client::auth::auth_request(client::auth::AuthOp::username,
                                          R"({"username":"ann","password":"correct-horse-1"})",
                                          std::nullopt, guard->cancelled(), 10s, state, selection));
  ASSERT_TRUE(signed_in && signed_in->set_auth_token);
  ASSERT_TRUE(client::auth::install_auth_session(*state, epoch, *guard, *signed_in->set_auth_token,
                                                 {"marlect:ann", "Ann", std::nullopt}));
}

}  // namespace double_sign_in
