// TokenStore: where the signed-in user's bearer token is kept between runs, and the kinds of
// failure of keeping it. None of these kinds reaches the page: the commands answer sign-in codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace client::credentials {

enum class TokenStoreError : std::uint8_t {
  token_refused = 0,        // save got a token that fails is_valid_bearer_token
  path_refused = 1,         // a path rule, an ancestor or the file is not what it must be
  protection_failed = 2,    // sealing failed, or gave more than the file may hold
  stored_data_invalid = 3,  // the file's size, its seal or the token inside is not sound
  read_failed = 4,          // reading the file or its attributes failed, other than by absence
  write_failed = 5,         // folders, clock, temporary file, flush, rename or folder flush
  delete_failed = 6,        // removing the file failed, other than by absence
  store_lock_poisoned = 7,  // an earlier operation failed while holding the store's lock
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token, or nothing when none is stored.
  virtual common::Expected<std::optional<std::string>, TokenStoreError> load() = 0;
  virtual common::Expected<void, TokenStoreError> save(std::string_view token) = 0;
  // Removing a token that is not there succeeds.
  virtual common::Expected<void, TokenStoreError> clear() = 0;
};

// Builds the store for the token file at `path`; a refused path is path_refused.
using TokenStoreFactory =
    std::function<common::Expected<std::unique_ptr<TokenStore>, TokenStoreError>(
        const std::string& path)>;

}  // namespace client::credentials
