// Who the program is: application identifiers and the updater's public key, fixed at build time.
#pragma once

#include <string_view>

namespace client::context {

inline constexpr std::string_view kProductName = "Veltaro";
inline constexpr std::string_view kVersion = "1.0.5";

// The application identifier of this build (reverse DNS, 19 characters).
inline constexpr std::string_view kApplicationIdentifier = "app.veltaro.desktop";

// The preview build's identifier (27 characters). Preview-only features are on only when the
// context carries exactly this identifier; this build's differs, so they are off.
inline constexpr std::string_view kPreviewIdentifier = "app.veltaro.desktop.preview";

// The updater's public key: Base64 of a minisign public-key file of two 56-character lines, the
// comment naming the key id and the key line (algorithm "Ed", key id, Ed25519 key). Packages are
// accepted only when signed with its secret half.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEU1QUU5NEZEM0Q4MzY2NzYKUldSMlpvTTkvWlN1NV"
    "JLSnUr"
    "SldnUUtBK1hQMTVjZFBhNWhaSWJTdytRZ1VWQnZzc2N4dXdvUGcK";

}  // namespace client::context
