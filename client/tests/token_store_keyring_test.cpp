// The token-store commands as the program builds them, with the key in a real Secret Service
// keyring, and without any. Each suite runs only under its own set-up of
// tests/keyring/with-private-keyring, which also gives it a private XDG data home.
#include <gtest/gtest.h>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "client_test_support.h"
#include "credentials/dpapi_token_store.h"
#include "keyring_test_support.h"
#include "neighbour_test_support.h"
#include "platform/secrets/protection.h"
#include "token_store_test_support.h"

namespace {

using namespace token_store_test;
using client_test::call;
using client_test::describe;
using client_test::json_payload;
using platform::secrets::testing::lock_default_collection;
using platform::secrets::testing::UnderWrapper;

const std::string kNull = "value null";
const std::string kUnavailable = R"(rejected "auth_store_unavailable")";

// The application as start-up builds it, signed in with kToken.
struct SignedIn {
  client_test::TestApp t = client_test::make_test_app();
  std::shared_ptr<client::auth::AuthState> auth =
      t.app->state<client::NativeServices>()->clients()->auth_state;
  std::uint32_t epoch = client::auth::rotate_auth_epoch(*auth).value();
  std::string token_file = client::credentials::token_file_path("app.veltaro.desktop").value();

  SignedIn() { neighbour_test::sign_in(auth, epoch, kToken); }

  std::string run(const std::string& command, const std::string& args = "{}") {
    return describe(call(*t.app, "main", command, json_payload(args)));
  }
  std::string save() {
    return run("auth_store_save", R"({"request":{"authEpoch":)" + std::to_string(epoch) +
                                      R"(,"token":")" + kToken + "\"}}");
  }
};

class KeyringTokenStore : public UnderWrapper {
 protected:
  KeyringTokenStore() : UnderWrapper("keyring") {}
};

TEST_F(KeyringTokenStore, SavesAndLoadsThroughTheKeyring) {
  SignedIn s;
  EXPECT_EQ(s.run("auth_store_load"), kNull);
  EXPECT_EQ(s.save(), kNull);
  EXPECT_EQ(s.run("auth_store_load"), "value \"" + kToken + "\"");
  // Another application instance finds the key the first one stored.
  SignedIn again;
  EXPECT_EQ(again.run("auth_store_load"), "value \"" + kToken + "\"");
}

// A locked keyring answers at once (the wrapper gives no display for an unlock prompt) and the
// file stays as it was.
TEST_F(KeyringTokenStore, ALockedKeyringKeepsNothingAndChangesNothing) {
  SignedIn s;
  ASSERT_EQ(s.save(), kNull);
  const Bytes stored = read_bytes(s.token_file);
  lock_default_collection();
  EXPECT_EQ(s.run("auth_store_load"), kUnavailable);
  EXPECT_EQ(s.save(), kUnavailable);
  EXPECT_EQ(read_bytes(s.token_file), stored);
}

class NoKeyringTokenStore : public UnderWrapper {
 protected:
  NoKeyringTokenStore() : UnderWrapper("none") {}
};

TEST_F(NoKeyringTokenStore, NothingIsKeptAndNothingIsWritten) {
  SignedIn s;
  EXPECT_EQ(s.run("auth_store_load"), kNull);
  EXPECT_EQ(s.save(), kUnavailable);
  EXPECT_FALSE(fs::exists(fs::path(s.token_file).parent_path().parent_path()));

  // A file sealed while a keyring was there cannot be opened without it.
  auto keys = memory_keys();
  fs::create_directories(fs::path(s.token_file).parent_path());
  write_bytes(s.token_file, platform::secrets::protect(*keys, Bytes(kToken.begin(), kToken.end()),
                                                       client::credentials::kTokenEntropyLabel)
                                .value());
  EXPECT_EQ(s.run("auth_store_load"), kUnavailable);
  EXPECT_EQ(s.run("auth_store_clear"), kNull);
}

}  // namespace
