// Where the protection key comes from: the user's keyring in the product, memory in tests.
#pragma once

#include <string>

#include "common/error.h"
#include "platform/secrets/secret_bytes.h"

namespace platform::secrets {

enum class KeyAccess {
  // Sealing: a missing or malformed key is replaced by a new random one first.
  create_if_missing,
  // Opening: only a stored key serves; nothing is ever created or changed.
  existing_only,
};

enum class KeyFailure {
  not_found,        // none stored: never proof of a first run
  malformed,        // the stored value is not the Base64 text of exactly 32 bytes
  keyring_failed,   // no session bus, no secret service, a keyring left locked, any keyring error
  deadline_passed,  // the keyring did not finish within the deadline
  no_randomness,    // the random generator failed while making a new key
};

struct KeyError {
  KeyFailure kind;
  // What the keyring said, for diagnostics; never holds key material.
  std::string detail;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual common::Expected<SecretKey, KeyError> key(KeyAccess access) = 0;
};

}  // namespace platform::secrets
