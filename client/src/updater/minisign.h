// minisign signatures of update packages: the public-key text, the signature text and the check
// of a package against both.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace client::updater {

// A minisign public key: the key id that signatures name, and the Ed25519 key.
struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Why a key or a signature was refused.
enum class MinisignFailure {
  // The key text is not the Base64 of a key file with a comment line of at most 1024 bytes and a
  // key line of algorithm "Ed".
  malformed_key,
  // The signature text is not the Base64 of a signature file of four well-formed lines.
  malformed_signature,
  // The signature's algorithm is neither "ED" (prehashed) nor "Ed" (legacy).
  unknown_algorithm,
  // The signature names another key id than the key's.
  other_key,
  // The signature does not verify over the package.
  invalid_signature,
  // The global signature does not verify over the signature and its trusted comment.
  invalid_trusted_comment,
};

// Reads the public-key text: strict Base64 whose bytes are the key file, a line beginning
// "untrusted comment: " of at most 1024 bytes then the key line, each ended by a line feed (a
// carriage return before it is dropped). The key line is strict Base64 of 42 bytes: "Ed", the key
// id and the key. The file's length is not fixed: the key tool names the key id in the comment
// without leading zeros, and writers differ in the comment's line end.
common::Expected<MinisignPublicKey, MinisignFailure> parse_minisign_public_key(
    std::string_view text);

// Checks `package` against `signature_text`, the Base64 text of a whole minisign signature file:
//   "untrusted comment: ..."
//   the signature line: Base64 of the algorithm ("ED": the signed message is the package's
//     64-byte BLAKE2b hash; "Ed": the package itself), the key id and the 64-byte signature
//   "trusted comment: " and its text
//   the global signature line: Base64 of the 64-byte signature over the signature followed by the
//     trusted comment's text
// each line ended by a line feed (a carriage return before it is dropped). Valid only when the
// key ids are equal and both signatures verify against `key`.
common::Expected<void, MinisignFailure> verify_minisign_signature(
    const MinisignPublicKey& key, std::string_view signature_text,
    std::span<const std::uint8_t> package);

}  // namespace client::updater
