// The capability record of this build and the byte probe.
#include "native_api/runtime_capabilities.h"

#include <nlohmann/json.hpp>

#include "context/app_identity.h"

namespace client::native_api {

namespace {

#if defined(__x86_64__)
// Chosen at compile time from the target, so building for any other architecture stops at the
// #error below.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "unsupported architecture"
#endif

}  // namespace

// The identifier must match in full, byte for byte. A prefix of the preview identifier, or a
// longer string that starts with it, does not count.
bool is_preview_identifier(std::string_view identifier) {
  return identifier.size() == context::kPreviewIdentifier.size() &&
         identifier == context::kPreviewIdentifier;
}

// Only tessary_test_confirmation and character_memory_debug follow the identifier.
// native_avatar_backend is false for any identifier, and keychain_last_clear_status is left empty.
// Every string_view points at a literal or at kArch, so the record stays valid after the call.
RuntimeCapabilities runtime_capabilities_for(std::string_view identifier) {
  const bool preview = is_preview_identifier(identifier);
  RuntimeCapabilities caps;
  caps.os = "linux";
  caps.arch = kArch;
  caps.build = "release";
  caps.auth = "native_transport_ready_unverified";
  caps.media = "not_connected";
  caps.animation = "fixture_wiring";
  caps.acceptance = "unverified";
  caps.updater = "available";
  caps.tessary_test_confirmation = preview;
  caps.native_avatar_backend = false;
  caps.character_memory_debug = preview;
  return caps;
}

// ordered_json keeps insertion order, so the members come out in the order of these assignments.
// schema_version, a uint8_t, is written as the number 1.
std::string serialize_runtime_capabilities(const RuntimeCapabilities& caps) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = caps.schema_version;
  j["os"] = caps.os;
  j["arch"] = caps.arch;
  j["build"] = caps.build;
  j["auth"] = caps.auth;
  j["media"] = caps.media;
  j["animation"] = caps.animation;
  j["acceptance"] = caps.acceptance;
  j["maxProbeBytes"] = caps.max_probe_bytes;
  j["updater"] = caps.updater;
  j["tessaryTestConfirmation"] = caps.tessary_test_confirmation;
  j["nativeAvatarBackend"] = caps.native_avatar_backend;
  j["characterMemoryDebug"] = caps.character_memory_debug;
  // An empty status is written as an explicit null, so the key is present in every record.
  if (caps.keychain_last_clear_status) {
    j["keychainLastClearStatus"] = *caps.keychain_last_clear_status;
  } else {
    j["keychainLastClearStatus"] = nullptr;
  }
  return j.dump();  // every text is an ASCII constant
}

// Example: no body (the call carried JSON) gives probe_requires_bytes, 65536 bytes pass, and 65537
// bytes give probe_too_large.
common::Expected<Bytes, common::Code> check_probe_bytes(std::optional<Bytes> body) {
  if (!body) {
    return common::fail(common::Code("probe_requires_bytes"));
  }
  if (body->size() > kMaxProbeBytes) {
    return common::fail(common::Code("probe_too_large"));
  }
  return std::move(*body);
}

}  // namespace client::native_api
