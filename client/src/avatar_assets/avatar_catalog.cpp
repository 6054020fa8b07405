// Decoding and checking the avatar catalog, and writing it back for the page.
#include "avatar_assets/avatar_catalog.h"

#include <limits>
#include <set>
#include <utility>

#include "common/ascii_case.h"
#include "common/sha256.h"
#include "common/text_units.h"
#include "common/white_space.h"

namespace client::avatar {

namespace {

// Each table lists the keys a record at that level must carry. Decoding opens the catalog, each
// asset, and each asset's vrm and motion objects against these lists.
constexpr common::JsonField kCatalogFields[] = {{"schemaVersion"}, {"defaultAssetId"}, {"avatars"}};
constexpr common::JsonField kAssetFields[] = {{"assetId"},      {"assetRevision"}, {"displayName"},
                                              {"distribution"}, {"vrm"},           {"motion"}};
constexpr common::JsonField kVrmFields[] = {
    {"relativePath"}, {"byteLength"}, {"sha256"}, {"metaVersion"}};
constexpr common::JsonField kMotionFields[] = {{"state"}};

// Only a value outside the enumerators reaches "unknown", because every named rule returns from
// its own case.
std::string_view rule_name(CatalogRule rule) {
  switch (rule) {
    case CatalogRule::catalog_unopened:
      return "catalog_unopened";
    case CatalogRule::catalog_unread:
      return "catalog_unread";
    case CatalogRule::digest_mismatch:
      return "digest_mismatch";
    case CatalogRule::too_large:
      return "too_large";
    case CatalogRule::byte_order_mark:
      return "byte_order_mark";
    case CatalogRule::decoding:
      return "decoding";
    case CatalogRule::schema_version:
      return "schema_version";
    case CatalogRule::too_many_avatars:
      return "too_many_avatars";
    case CatalogRule::asset_id:
      return "asset_id";
    case CatalogRule::asset_revision:
      return "asset_revision";
    case CatalogRule::display_name_length:
      return "display_name_length";
    case CatalogRule::display_name_control:
      return "display_name_control";
    case CatalogRule::display_name_space:
      return "display_name_space";
    case CatalogRule::distribution:
      return "distribution";
    case CatalogRule::sha256:
      return "sha256";
    case CatalogRule::meta_version:
      return "meta_version";
    case CatalogRule::byte_length:
      return "byte_length";
    case CatalogRule::relative_path:
      return "relative_path";
    case CatalogRule::motion_state:
      return "motion_state";
    case CatalogRule::duplicate_asset_id:
      return "duplicate_asset_id";
    case CatalogRule::duplicate_relative_path:
      return "duplicate_relative_path";
    case CatalogRule::total_overflow:
      return "total_overflow";
    case CatalogRule::total_too_large:
      return "total_too_large";
    case CatalogRule::default_asset_id:
      return "default_asset_id";
  }
  return "unknown";
}

// A non-decoding refusal keeps the default json field, which reason() never reads for these rules.
tl::unexpected<CatalogRefusal> refuse(CatalogRule rule) {
  return common::fail(CatalogRefusal{rule});
}

// The JSON reader's refusal kind is kept so that reason() can append its name, as in
// "decoding:duplicate_key".
tl::unexpected<CatalogRefusal> refuse_decoding(const common::JsonError& error) {
  return common::fail(CatalogRefusal{CatalogRule::decoding, error.reason});
}

bool is_lower_letter(char c) {
  return c >= 'a' && c <= 'z';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// U+0000..U+001F and U+007F..U+009F; in UTF-8 the latter half is 7F or C2 80..C2 9F.
bool has_control_character(std::string_view text) {
  // Scans raw bytes. A lone byte below 0x20 or 0x7F is an ASCII control. C2 followed by 80..9F is
  // the two-byte form of U+0080..U+009F; for example, "A\xC2\x85" holds U+0085 and is refused.
  // Other multi-byte sequences use only bytes of 0x80 and above, so they never trip the first
  // test.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      return true;
    }
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        return true;
      }
    }
  }
  return false;
}

// The first failure among typed reads, in argument order.
template <class... Read>
std::optional<common::JsonError> first_error(const Read&... reads) {
  std::optional<common::JsonError> error;
  ((error || reads ? void() : void(error = reads.error())), ...);
  return error;
}

// One asset's keys and types; its values are judged later, once the whole document decoded.
common::Expected<Asset, common::JsonError> decode_asset(const common::JsonValue& value) {
  auto record = common::JsonRecord::open(value, kAssetFields, common::JsonArrayForm::refused);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  // The nested vrm and motion records are dereferenced directly after the asset record opened
  // against kAssetFields, so they rely on that open having accepted those keys.
  auto vrm =
      common::JsonRecord::open(*record->get("vrm"), kVrmFields, common::JsonArrayForm::refused);
  if (!vrm) {
    return common::fail(std::move(vrm.error()));
  }
  auto motion = common::JsonRecord::open(*record->get("motion"), kMotionFields,
                                         common::JsonArrayForm::refused);
  if (!motion) {
    return common::fail(std::move(motion.error()));
  }
  // Every field is read before any is judged, so first_error reports the earliest failure in this
  // argument order rather than in the order the document lists its keys.
  auto asset_id = record->string("assetId");
  auto revision = record->integer<std::uint32_t>("assetRevision");
  auto display_name = record->string("displayName");
  auto distribution = record->string("distribution");
  auto relative_path = vrm->string("relativePath");
  auto byte_length = vrm->integer<std::uint64_t>("byteLength");
  auto sha256 = vrm->string("sha256");
  auto meta_version = vrm->string("metaVersion");
  auto state = motion->string("state");
  if (auto error = first_error(asset_id, revision, display_name, distribution, relative_path,
                               byte_length, sha256, meta_version, state)) {
    return common::fail(std::move(*error));
  }
  return Asset{
      std::move(*asset_id),
      *revision,
      std::move(*display_name),
      std::move(*distribution),
      Vrm{std::move(*relative_path), *byte_length, std::move(*sha256), std::move(*meta_version)},
      Motion{std::move(*state)}};
}

common::Expected<Catalog, common::JsonError> decode_catalog(const common::JsonValue& value) {
  auto record = common::JsonRecord::open(value, kCatalogFields, common::JsonArrayForm::refused);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  // Only the type is checked here. Whether the version equals 1 is a value rule applied after
  // decoding, so a document with schemaVersion 2 decodes and is then refused as schema_version.
  auto schema_version = record->integer<std::uint8_t>("schemaVersion");
  if (!schema_version) {
    return common::fail(std::move(schema_version.error()));
  }
  auto default_asset_id = record->nullable_string("defaultAssetId");
  if (!default_asset_id) {
    return common::fail(std::move(default_asset_id.error()));
  }
  // The avatars array is typed by hand because it is a list of records, not a record. A null or an
  // object here gives a wrong_type decoding refusal.
  const common::JsonValue::Array* items = record->get("avatars")->as_array();
  if (items == nullptr) {
    return common::fail(
        common::json_error(common::JsonRefusal::wrong_type, "avatars must be an array"));
  }
  Catalog catalog{*schema_version, std::move(*default_asset_id), {}};
  catalog.avatars.reserve(items->size());
  // The first asset that fails to decode refuses the whole catalog. No partial list is returned.
  for (const common::JsonValue& item : *items) {
    auto asset = decode_asset(item);
    if (!asset) {
      return common::fail(std::move(asset.error()));
    }
    catalog.avatars.push_back(std::move(*asset));
  }
  return catalog;
}

// One asset's value rules, steps 1 to 8 of the per-asset checks.
std::optional<CatalogRule> broken_asset_rule(const Asset& asset) {
  // The order of these tests decides which rule a broken asset reports. For example, an asset with
  // a bad id and a zero revision reports asset_id. The id is proven valid before it is used to
  // build the expected path.
  if (!is_valid_asset_id(asset.asset_id)) {
    return CatalogRule::asset_id;
  }
  if (asset.asset_revision == 0) {
    return CatalogRule::asset_revision;
  }
  // Length is counted in UTF-16 code units, not bytes. "é" counts 1 (two UTF-8 bytes), while a
  // character outside the Basic Multilingual Plane counts 2. An empty name is therefore refused,
  // and so is one above 80 units.
  const std::size_t units = common::utf16_len(asset.display_name);
  if (units < 1 || units > kMaxDisplayNameUnits) {
    return CatalogRule::display_name_length;
  }
  if (has_control_character(asset.display_name)) {
    return CatalogRule::display_name_control;
  }
  // The list of white space at either end is ECMAScript's (U+FEFF in, U+0085 out; the latter
  // is a control character and refused above anyway).
  if (common::trim_whitespace(asset.display_name).size() != asset.display_name.size()) {
    return CatalogRule::display_name_space;
  }
  if (asset.distribution != "private-local-only" && asset.distribution != "redistributable") {
    return CatalogRule::distribution;
  }
  if (!common::is_sha256_hex(asset.vrm.sha256)) {
    return CatalogRule::sha256;
  }
  if (asset.vrm.meta_version != "0" && asset.vrm.meta_version != "1") {
    return CatalogRule::meta_version;
  }
  // The size must be 20 to 128 MiB and a multiple of 4. For example, 22 is refused and 24 is
  // accepted; 134217728 is accepted and 134217732 is refused.
  if (asset.vrm.byte_length < kMinAvatarBytes || asset.vrm.byte_length > kMaxAvatarBytes ||
      asset.vrm.byte_length % 4 != 0) {
    return CatalogRule::byte_length;
  }
  // The path must match exactly. For example, asset "fox" at revision 3 must point at
  // "avatars/fox/3.vrm". to_string writes no leading zeros, so "03.vrm" is refused.
  if (asset.vrm.relative_path !=
      "avatars/" + asset.asset_id + "/" + std::to_string(asset.asset_revision) + ".vrm") {
    return CatalogRule::relative_path;
  }
  if (asset.motion.state != "unconfigured") {
    return CatalogRule::motion_state;
  }
  return std::nullopt;
}

}  // namespace

std::string CatalogRefusal::reason() const {
  // Every rule gives its bare name except decoding, which adds a colon and the JSON refusal's
  // name.
  std::string text(rule_name(rule));
  if (rule == CatalogRule::decoding) {
    text += ":";
    text += common::json_refusal_name(json);
  }
  return text;
}

bool is_valid_asset_id(std::string_view id) {
  // The size is counted in bytes. Because only ASCII characters are accepted below, it equals the
  // character count, so 64 characters is the limit.
  if (id.empty() || id.size() > 64 || !is_lower_letter(id.front())) {
    return false;
  }
  for (char c : id) {
    if (!is_lower_letter(c) && !is_digit(c) && c != '_' && c != '-') {
      return false;
    }
  }
  // These are whole-id comparisons: "con" is refused, while "cone" or "con1" passes.
  if (id == "con" || id == "prn" || id == "aux" || id == "nul") {
    return false;
  }
  // "com" or "lpt" and exactly one digit; "com" alone or with two digits is an ordinary id.
  const bool device_prefix = id.starts_with("com") || id.starts_with("lpt");
  // For example, "com1" and "lpt0" are refused, while "com", "com12" and "comx" pass the device
  // test.
  return !(device_prefix && id.size() == 4 && is_digit(id[3]));
}

common::Expected<Catalog, CatalogRefusal> parse_avatar_catalog(
    std::span<const std::uint8_t> bytes) {
  // The size cap applies before any parsing. A file of exactly 65536 bytes goes on to the next
  // check; 65537 is refused as too_large.
  if (bytes.size() > kCatalogByteLimit) {
    return refuse(CatalogRule::too_large);
  }
  // Only the three-byte UTF-8 mark is tested. A shorter file cannot carry it.
  if (bytes.size() >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf) {
    return refuse(CatalogRule::byte_order_mark);
  }
  // The reader refuses repeated keys at any depth and anything but white space after the value.
  auto value = common::parse_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) {
    return refuse_decoding(value.error());
  }
  auto decoded = decode_catalog(*value);
  if (!decoded) {
    return refuse_decoding(decoded.error());
  }
  Catalog& catalog = *decoded;

  // From here on the checks follow the order of the CatalogRule values, so that order decides
  // which rule a catalog with several faults reports.
  if (catalog.schema_version != 1) {
    return refuse(CatalogRule::schema_version);
  }
  // A list of 17 avatars is refused here, before any single asset is judged.
  if (catalog.avatars.size() > kMaxAvatars) {
    return refuse(CatalogRule::too_many_avatars);
  }
  // ids holds views into the catalog's own asset ids. These strings are not touched while the set
  // is in use, and the set is last used before the catalog is moved out.
  std::set<std::string_view> ids;
  std::set<std::string> lower_paths;
  std::uint64_t total = 0;
  for (const Asset& asset : catalog.avatars) {
    if (auto broken = broken_asset_rule(asset)) {
      return refuse(*broken);
    }
    // An asset id that repeats is refused even when the rest of the second asset is valid.
    if (!ids.insert(asset.asset_id).second) {
      return refuse(CatalogRule::duplicate_asset_id);
    }
    // Cannot fire after the rules above (ids are lower-case and fix the path), kept so that
    // loosening either of them does not silently allow two paths one case-folding file system
    // would confuse.
    if (!lower_paths.insert(common::ascii_lower(asset.vrm.relative_path)).second) {
      return refuse(CatalogRule::duplicate_relative_path);
    }
    // The size is tested against the room left below the 64-bit maximum before it is added, so the
    // sum never wraps.
    if (asset.vrm.byte_length > std::numeric_limits<std::uint64_t>::max() - total) {
      return refuse(CatalogRule::total_overflow);
    }
    total += asset.vrm.byte_length;
  }
  // The limit is 512 MiB in total. For example, four assets of 128 MiB (536870912 bytes) pass, and
  // a fifth of any size is refused.
  if (total > kMaxCatalogTotal) {
    return refuse(CatalogRule::total_too_large);
  }
  // A named default must be one of the listed ids. With no avatars the set is empty, so any named
  // default is refused. A null default is accepted only when the list is empty.
  if (catalog.default_asset_id) {
    if (!ids.contains(*catalog.default_asset_id)) {
      return refuse(CatalogRule::default_asset_id);
    }
  } else if (!catalog.avatars.empty()) {
    return refuse(CatalogRule::default_asset_id);
  }
  // catalog is a reference into decoded, so it is moved explicitly to build the returned value
  // rather than copied.
  return std::move(catalog);
}

nlohmann::ordered_json serialize_avatar_catalog(const Catalog& catalog) {
  // The array starts out empty, so an empty catalog serialises "avatars" as [] rather than null.
  nlohmann::ordered_json avatars = nlohmann::ordered_json::array();
  for (const Asset& asset : catalog.avatars) {
    nlohmann::ordered_json vrm;
    vrm["relativePath"] = asset.vrm.relative_path;
    vrm["byteLength"] = asset.vrm.byte_length;
    vrm["sha256"] = asset.vrm.sha256;
    vrm["metaVersion"] = asset.vrm.meta_version;
    nlohmann::ordered_json motion;
    motion["state"] = asset.motion.state;
    // ordered_json keeps insertion order, so each entry's keys appear in the same order as in the
    // catalog's key tables.
    nlohmann::ordered_json entry;
    entry["assetId"] = asset.asset_id;
    entry["assetRevision"] = asset.asset_revision;
    entry["displayName"] = asset.display_name;
    entry["distribution"] = asset.distribution;
    entry["vrm"] = std::move(vrm);
    entry["motion"] = std::move(motion);
    avatars.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["schemaVersion"] = catalog.schema_version;
  // An absent default is written as an explicit null, so the key is always present.
  out["defaultAssetId"] = catalog.default_asset_id
                              ? nlohmann::ordered_json(*catalog.default_asset_id)
                              : nlohmann::ordered_json(nullptr);
  out["avatars"] = std::move(avatars);
  return out;
}

}  // namespace client::avatar
