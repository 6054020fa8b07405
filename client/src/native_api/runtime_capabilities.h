// runtime_capabilities and probe_bytes: the build's feature record and the binary echo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "native_api/replies.h"

namespace client::native_api {

inline constexpr std::size_t kMaxProbeBytes = 65536;

struct RuntimeCapabilities {
  std::uint8_t schema_version = 1;
  std::string_view os;
  std::string_view arch;
  std::string_view build;
  std::string_view auth;
  std::string_view media;
  std::string_view animation;
  std::string_view acceptance;
  std::uint64_t max_probe_bytes = kMaxProbeBytes;
  std::string_view updater;
  bool tessary_test_confirmation = false;
  bool native_avatar_backend = false;
  bool character_memory_debug = false;
  std::optional<std::int32_t> keychain_last_clear_status;  // never set by this client
};

// Whether the identifier is exactly the preview build's (27 bytes).
bool is_preview_identifier(std::string_view identifier);

// The record for an application identifier: the build's constants and the two preview flags.
RuntimeCapabilities runtime_capabilities_for(std::string_view identifier);

// Compact JSON, members in the record's order.
std::string serialize_runtime_capabilities(const RuntimeCapabilities& caps);

// The probe's answer: an exact copy of a raw body of at most kMaxProbeBytes bytes;
// "probe_requires_bytes" when the call carried JSON, "probe_too_large" beyond the limit.
common::Expected<Bytes, common::Code> check_probe_bytes(std::optional<Bytes> body);

}  // namespace client::native_api
