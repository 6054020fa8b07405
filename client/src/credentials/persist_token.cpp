// Saving a token bound to the sign-in it belongs to.
#include "credentials/persist_token.h"

namespace client::credentials {

common::Expected<void> persist_token(auth::AuthState& state, std::uint32_t epoch,
                                     std::string_view token, TokenStore& store) {
  if (auto before = auth::verify_auth_token(state, epoch, token); !before) {
    return before;
  }
  if (!store.save(token)) {
    return common::fail(auth::kAuthStoreUnavailable);
  }
  // The sign-in lock was not held while the file was written.
  auto after = auth::verify_auth_token(state, epoch, token);
  if (after) {
    return after;
  }
  if (!store.clear()) {
    return common::fail(auth::kAuthLocalClearFailed);
  }
  return after;
}

}  // namespace client::credentials
