// Reading the avatar pack: the catalog behind its pinned digest, and one listed VRM file behind
// its catalog entry.
#include "avatar_assets/avatar_pack.h"

#include <algorithm>
#include <utility>

#include "common/little_endian.h"
#include "common/sha256.h"
#include "common/stderr_line.h"

namespace client::avatar {

namespace files = platform::files;

namespace {

constexpr std::uint32_t kGlbMagic = 0x46546c67;  // "glTF"
constexpr std::uint32_t kGlbVersion = 2;

constexpr common::JsonField kReadRequestFields[] = {{"assetId"}, {"assetRevision"}, {"sha256"}};

// True only for a version-2 GLB header whose declared total length equals the span's size. Each
// read_le gives nothing when its four bytes lie past the end, so a span under 12 bytes is refused
// before any comparison. A 1,000-byte file whose header declares 1,024 is refused too.
bool is_glb_of_length(std::span<const std::uint8_t> bytes) {
  const auto magic = common::read_le<std::uint32_t>(bytes, 0);
  const auto version = common::read_le<std::uint32_t>(bytes, 4);
  const auto length = common::read_le<std::uint32_t>(bytes, 8);
  return magic && version && length && *magic == kGlbMagic && *version == kGlbVersion &&
         *length == bytes.size();
}

}  // namespace

// The fields are read in the order assetId, assetRevision, sha256, and the first one that fails is
// the error returned. The object form and the array form ["id", 3, "<hex>"] both arrive here as
// one record.
common::Expected<ReadRequest, common::JsonError> read_read_request(const common::JsonValue& v) {
  auto record = common::JsonRecord::open(v, kReadRequestFields, common::JsonArrayForm::accepted);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  auto asset_id = record->string("assetId");
  if (!asset_id) {
    return common::fail(std::move(asset_id.error()));
  }
  // The revision is read as a 32-bit unsigned integer. Zero still passes here and is refused only
  // by read_request_is_well_formed.
  auto revision = record->integer<std::uint32_t>("assetRevision");
  if (!revision) {
    return common::fail(std::move(revision.error()));
  }
  auto sha256 = record->string("sha256");
  if (!sha256) {
    return common::fail(std::move(sha256.error()));
  }
  return ReadRequest{std::move(*asset_id), *revision, std::move(*sha256)};
}

common::Expected<CatalogRequest, common::JsonError> read_catalog_request(
    const common::JsonValue& v) {
  // With an empty field list, the record opens only when it holds no keys (or, in the array form,
  // no values); anything else is returned as the reader's error.
  auto record = common::JsonRecord::open(v, std::span<const common::JsonField>{},
                                         common::JsonArrayForm::accepted);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  return CatalogRequest{};
}

AvatarPackLocation pack_location_in(std::string_view resource_dir,
                                    std::string_view expected_catalog_sha256) {
  // An empty directory stays relative, and a relative pack folder is refused when opened.
  std::string folder(resource_dir);
  // Example: "/res" and "/res/" both give "/res/avatar-pack", while "" gives the relative
  // "avatar-pack".
  if (!folder.empty() && folder.back() != '/') {
    folder.push_back('/');
  }
  folder.append(kAvatarPackFolder);
  return AvatarPackLocation{std::move(folder), std::string(expected_catalog_sha256)};
}

common::Expected<files::HeldFile, files::OpenFailure> open_pack_file(
    std::string_view pack_folder, std::string_view relative_path) {
  return files::open_held_file(pack_folder, relative_path, files::LinkRule::any_count);
}

common::Expected<std::vector<std::uint8_t>, files::HeldReadFailure> read_pack_file(
    files::HeldFile file, std::uint64_t cap) {
  // `file` goes out of scope here: the file is closed, then its folders.
  return files::read_held_file(file, cap);
}

common::Expected<Catalog, CatalogRefusal> load_avatar_catalog(const AvatarPackLocation& location) {
  // The checks run in an immediately invoked lambda so that every refusal passes through the
  // single stderr line below. The digest is compared on the exact bytes read, before
  // parse_avatar_catalog sees them, so a catalog that does not match the pin is never parsed.
  auto catalog = [&]() -> common::Expected<Catalog, CatalogRefusal> {
    auto opened = open_pack_file(location.pack_folder, kAvatarCatalogName);
    if (!opened) {
      return common::fail(CatalogRefusal{CatalogRule::catalog_unopened});
    }
    // A catalog larger than kCatalogByteLimit fails the read and is refused as catalog_unread.
    auto bytes = read_pack_file(std::move(*opened), kCatalogByteLimit);
    if (!bytes) {
      return common::fail(CatalogRefusal{CatalogRule::catalog_unread});
    }
    if (common::sha256_hex(*bytes) != location.expected_catalog_sha256) {
      return common::fail(CatalogRefusal{CatalogRule::digest_mismatch});
    }
    return parse_avatar_catalog(*bytes);
  }();
  if (!catalog) {
    // For whoever runs the client from a terminal; the page only ever sees the code.
    common::write_stderr_line("avatar pack: catalog refused (" + catalog.error().reason() + ")");
  }
  return catalog;
}

bool read_request_is_well_formed(const ReadRequest& request) {
  return request.asset_revision != 0 && is_valid_asset_id(request.asset_id) &&
         common::is_sha256_hex(request.sha256);
}

common::Expected<std::vector<std::uint8_t>, common::Code> read_avatar_asset(
    const AvatarPackLocation& location, const ReadRequest& request) {
  // A request that fails the file-free checks is refused before the catalog is opened, so a
  // malformed request touches no file.
  if (!read_request_is_well_formed(request)) {
    return common::fail(kAvatarInvalidRequest);
  }
  auto catalog = load_avatar_catalog(location);
  if (!catalog) {
    return common::fail(catalog.error().code());
  }
  // An entry must match in all three of id, revision and VRM digest. The right id with an older
  // revision or another digest is answered as an invalid request, just like an unknown id.
  const auto entry =
      std::find_if(catalog->avatars.begin(), catalog->avatars.end(), [&](const Asset& asset) {
        return asset.asset_id == request.asset_id &&
               asset.asset_revision == request.asset_revision && asset.vrm.sha256 == request.sha256;
      });
  if (entry == catalog->avatars.end()) {
    return common::fail(kAvatarInvalidRequest);
  }
  auto opened = open_pack_file(location.pack_folder, entry->vrm.relative_path);
  if (!opened) {
    return common::fail(kAvatarAssetInvalid);
  }
  // The cap is the catalog's byte length, so a longer file fails inside the read and a shorter one
  // fails the size check below. The digest is taken on the same bytes that are returned, and the
  // GLB header is checked last.
  auto bytes = read_pack_file(std::move(*opened), entry->vrm.byte_length);
  if (!bytes || bytes->size() != entry->vrm.byte_length ||
      common::sha256_hex(*bytes) != entry->vrm.sha256 || !is_glb_of_length(*bytes)) {
    return common::fail(kAvatarAssetInvalid);
  }
  return std::move(*bytes);
}

}  // namespace client::avatar
