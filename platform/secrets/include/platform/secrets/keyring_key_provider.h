// The protection key kept in the user's Secret Service keyring (libsecret), as Base64 text in the
// default collection under the application's schema with the attribute purpose = "token-file".
#pragma once

#include <chrono>
#include <string>

#include "platform/secrets/key_provider.h"

namespace platform::secrets {

// How long one keyring step (look-up, and on the sealing path store and look-up again) may take
// in all. A keyring that never answers would otherwise hold the caller for two D-Bus timeouts of
// 25 s each; a locked keyring on a desktop keeps its unlock prompt open at most this long (and
// an unlock whose prompt the keyring does not close when asked is given up 2 s later).
inline constexpr std::chrono::seconds kKeyringDeadline{30};

class KeyringKeyProvider final : public KeyProvider {
 public:
  // schema_name: the application identifier, e.g. "app.veltaro.desktop".
  explicit KeyringKeyProvider(std::string schema_name,
                              std::chrono::milliseconds deadline = kKeyringDeadline);

  // Reading the key first asks the keyring to unlock the default collection, which on a desktop
  // shows the keyring's own password prompt when it is locked. Fails closed: without a session
  // bus or a secret service, when the collection stays locked (the prompt dismissed or not
  // shown), after the deadline, or on any keyring error there is no key. On the sealing path a
  // missing or malformed key is replaced by 32 random bytes, and the key used is the one read
  // back after storing (another instance of the program may have stored its own first).
  common::Expected<SecretKey, KeyError> key(KeyAccess access) override;

 private:
  std::string schema_name_;
  std::chrono::milliseconds deadline_;
};

}  // namespace platform::secrets
