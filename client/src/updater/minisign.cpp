// minisign key and signature texts, checked with libsodium's Ed25519 and BLAKE2b.
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"

namespace client::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::size_t kAlgorithmSize = 2;
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;
constexpr std::size_t kKeyLineSize = kAlgorithmSize + kKeyIdSize + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLineSize = kAlgorithmSize + kKeyIdSize + kSignatureSize;
constexpr std::size_t kPrehashSize = crypto_generichash_BYTES_MAX;  // 64
// The longest untrusted comment line a key file may have (prefix included), the key tool's own
// limit for comments.
constexpr std::size_t kKeyCommentMaxSize = 1024;
// The Base64 text of the longest key file: that comment, the key line and their line ends.
constexpr std::size_t kPublicKeyTextMaxSize =
    (kKeyCommentMaxSize + 2 + (kKeyLineSize + 2) / 3 * 4 + 2 + 2) / 3 * 4;

static_assert(crypto_sign_PUBLICKEYBYTES == sizeof(MinisignPublicKey::key));
static_assert(kPrehashSize == 64);

using Bytes = std::vector<std::uint8_t>;

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Exactly N lines, each ended by a line feed, with a carriage return before it dropped.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> split_lines(std::string_view text) {
  std::array<std::string_view, N> lines;
  for (std::string_view& line : lines) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    text.remove_prefix(end + 1);
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return lines;
}

// A line of strict Base64 that decodes to exactly `size` bytes.
std::optional<Bytes> decode_line(std::string_view line, std::size_t size) {
  auto bytes = common::base64_decode(line);
  if (!bytes || bytes->size() != size) {
    return std::nullopt;
  }
  return bytes;
}

bool verifies(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
              const MinisignPublicKey& key) {
  // libsodium picks its implementations once; before that nothing may be checked.
  static const bool ready = sodium_init() >= 0;
  return ready && crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                              key.key.data()) == 0;
}

}  // namespace

common::Expected<MinisignPublicKey, MinisignFailure> parse_minisign_public_key(
    std::string_view text) {
  using common::fail;
  // The comment line names the key id in hexadecimal without leading zeros, so a valid file's
  // length depends on its key id; only the comment's bound and the key line's size are fixed.
  if (text.size() > kPublicKeyTextMaxSize) {
    return fail(MinisignFailure::malformed_key);
  }
  const auto file = common::base64_decode(text);
  if (!file) {
    return fail(MinisignFailure::malformed_key);
  }
  const auto lines = split_lines<2>(as_text(*file));
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix) ||
      (*lines)[0].size() > kKeyCommentMaxSize) {
    return fail(MinisignFailure::malformed_key);
  }
  const auto key_line = decode_line((*lines)[1], kKeyLineSize);
  if (!key_line || !as_text(*key_line).starts_with(kKeyAlgorithm)) {
    return fail(MinisignFailure::malformed_key);
  }
  MinisignPublicKey key;
  const auto id_start = key_line->begin() + kAlgorithmSize;
  std::copy(id_start, id_start + kKeyIdSize, key.key_id.begin());
  std::copy(id_start + kKeyIdSize, key_line->end(), key.key.begin());
  return key;
}

common::Expected<void, MinisignFailure> verify_minisign_signature(
    const MinisignPublicKey& key, std::string_view signature_text,
    std::span<const std::uint8_t> package) {
  using common::fail;
  const auto file = common::base64_decode(signature_text);
  if (!file) {
    return fail(MinisignFailure::malformed_signature);
  }
  const auto lines = split_lines<4>(as_text(*file));
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix) ||
      !(*lines)[2].starts_with(kTrustedPrefix)) {
    return fail(MinisignFailure::malformed_signature);
  }
  const auto signature_line = decode_line((*lines)[1], kSignatureLineSize);
  const auto global_signature = decode_line((*lines)[3], kSignatureSize);
  if (!signature_line || !global_signature) {
    return fail(MinisignFailure::malformed_signature);
  }

  const std::string_view algorithm = as_text(*signature_line).substr(0, kAlgorithmSize);
  const bool prehashed = algorithm == kPrehashedAlgorithm;
  if (!prehashed && algorithm != kLegacyAlgorithm) {
    return fail(MinisignFailure::unknown_algorithm);
  }
  const std::span<const std::uint8_t> line(*signature_line);
  if (!std::equal(key.key_id.begin(), key.key_id.end(), line.begin() + kAlgorithmSize)) {
    return fail(MinisignFailure::other_key);
  }
  const std::span<const std::uint8_t> signature = line.subspan(kAlgorithmSize + kKeyIdSize);

  std::array<std::uint8_t, kPrehashSize> prehash{};
  std::span<const std::uint8_t> message = package;
  if (prehashed) {
    crypto_generichash(prehash.data(), prehash.size(), package.data(), package.size(), nullptr, 0);
    message = prehash;
  }
  if (!verifies(signature, message, key)) {
    return fail(MinisignFailure::invalid_signature);
  }

  // The trusted comment is bound to this signature by the global signature.
  const std::string_view trusted_comment = (*lines)[2].substr(kTrustedPrefix.size());
  Bytes signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), trusted_comment.begin(), trusted_comment.end());
  if (!verifies(*global_signature, signed_comment, key)) {
    return fail(MinisignFailure::invalid_trusted_comment);
  }
  return {};
}

}  // namespace client::updater
