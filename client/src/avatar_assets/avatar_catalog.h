// The avatar pack's catalog: its decoded record, the rules every catalog must keep, and the JSON
// form the page receives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_reader.h"

namespace client::avatar {

inline constexpr std::uint64_t kCatalogByteLimit = 65536;
inline constexpr std::size_t kMaxAvatars = 16;
inline constexpr std::uint64_t kMinAvatarBytes = 20;
inline constexpr std::uint64_t kMaxAvatarBytes = 134217728;   // 128 MiB
inline constexpr std::uint64_t kMaxCatalogTotal = 536870912;  // 512 MiB
inline constexpr std::size_t kMaxDisplayNameUnits = 80;       // UTF-16 code units

inline constexpr common::Code kAvatarCatalogInvalid{"avatar_catalog_invalid"};

struct Vrm {
  std::string relative_path;
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::string meta_version;
};

struct Motion {
  std::string state;
};

struct Asset {
  std::string asset_id;
  std::uint32_t asset_revision = 0;
  std::string display_name;
  std::string distribution;
  Vrm vrm;
  Motion motion;
};

struct Catalog {
  std::uint8_t schema_version = 0;
  std::optional<std::string> default_asset_id;
  std::vector<Asset> avatars;
};

// The rule that refused a catalog. It names the rule for tests and a debug line only: every one
// of them crosses the command boundary as "avatar_catalog_invalid".
enum class CatalogRule : std::uint8_t {
  // Reading the file.
  catalog_unopened,  // the pack folder or the catalog could not be opened as a verified file
  catalog_unread,    // reading failed, or the file is larger than the cap
  digest_mismatch,   // the catalog's SHA-256 is not the one this build expects
  // The document.
  too_large,
  byte_order_mark,
  decoding,  // a key or type rule, or not JSON at all: CatalogRefusal::json tells which
  // The values, in the order they are checked.
  schema_version,
  too_many_avatars,
  asset_id,
  asset_revision,
  display_name_length,
  display_name_control,
  display_name_space,
  distribution,
  sha256,
  meta_version,
  byte_length,
  relative_path,
  motion_state,
  duplicate_asset_id,
  duplicate_relative_path,
  total_overflow,
  total_too_large,
  default_asset_id,
};

struct CatalogRefusal {
  CatalogRule rule;
  common::JsonRefusal json = common::JsonRefusal::syntax;  // meaningful for decoding only

  common::Code code() const { return kAvatarCatalogInvalid; }
  // "asset_id", "decoding:duplicate_key", ...
  std::string reason() const;
};

// 1 to 64 bytes: a lower-case ASCII letter, then lower-case letters, digits, "_" and "-"; and
// none of the reserved device names "con", "prn", "aux", "nul", "com0".."com9", "lpt0".."lpt9".
bool is_valid_asset_id(std::string_view id);

// Decodes the catalog's bytes with exact keys and types at every level, then checks its values
// in the documented order. The first broken rule refuses the whole file.
common::Expected<Catalog, CatalogRefusal> parse_avatar_catalog(std::span<const std::uint8_t> bytes);

// The catalog as the page receives it: keys in declared order, a missing default as null.
nlohmann::ordered_json serialize_avatar_catalog(const Catalog& catalog);

}  // namespace client::avatar
