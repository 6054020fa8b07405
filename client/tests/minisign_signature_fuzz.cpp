// Fuzz target for the minisign readers: any key text and any signature text are read without
// fault, and no signature text verifies a package under a key it was not made with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include <sodium.h>

#include "updater/minisign.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)client::updater::parse_minisign_public_key(text);

  // A real key whose secret half is dropped at once: nothing may verify under it.
  static const client::updater::MinisignPublicKey key = [] {
    client::updater::MinisignPublicKey made;
    made.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char seed[crypto_sign_SEEDBYTES] = {42};
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    check(sodium_init() >= 0 && crypto_sign_seed_keypair(made.key.data(), secret, seed) == 0);
    return made;
  }();
  const std::uint8_t package[] = {'p', 'a', 'c', 'k', 'a', 'g', 'e'};
  check(!client::updater::verify_minisign_signature(key, text, std::span(package)));
  return 0;
}
