// The application of the sign-in tests: as start-up builds it, its services pointed at the
// service double's TLS listener and trusting the test CA.
#pragma once

#include <memory>
#include <string>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "client_test_support.h"
#include "eventually.h"
#include "lib/run.h"
#include "service_double.h"
#include "test_pki.h"

namespace signin_test {

inline client_test::TestApp app_over_double(const test_support::ServiceDouble& double_) {
  client::auth::AuthConfig config;
  config.endpoint = "https://127.0.0.1:" + std::to_string(double_.https_port());
  config.extra_trusted_pem = test_support::test_pki().ca_cert;
  // No case here is about the exchanges' deadlines: only a fault may run them out, however slowly
  // a busy machine answers.
  config.fetch_deadline = test_support::kPatience;
  config.install_deadline = test_support::kPatience;
  return client_test::make_test_app(client::client_builder(config));
}

inline std::shared_ptr<client::auth::AuthState> auth_state_of(const client_test::TestApp& t) {
  return t.app->state<client::NativeServices>()->clients()->auth_state;
}

}  // namespace signin_test
