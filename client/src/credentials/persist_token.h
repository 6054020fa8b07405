// persist_token: stores the token only while it is the one installed for the epoch, and takes the
// file back when the sign-in moved on during the write.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/auth/auth_state.h"
#include "common/error.h"
#include "credentials/token_store.h"

namespace client::credentials {

// The token must be the one installed under epoch (verify_auth_token's codes otherwise); then
// the store saves it (any failure "auth_store_unavailable"); then the same check again. When the
// sign-in moved on meanwhile (another epoch, a closed or poisoned state, another token or none),
// the store clears the file and the answer is the second check's code, or
// "auth_local_clear_failed" when clearing failed too.
common::Expected<void> persist_token(auth::AuthState& state, std::uint32_t epoch,
                                     std::string_view token, TokenStore& store);

}  // namespace client::credentials
