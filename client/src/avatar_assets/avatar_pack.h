// The avatar pack: the folder "avatar-pack" in the resource directory, its catalog pinned by a
// digest fixed at build time, and the VRM files the catalog pins by size and SHA-256.
//
// Every file is reached from "/" through folders opened without following links and held open
// until the read is done, then read through the descriptor that was checked. The bytes answered
// are exactly the bytes hashed (nothing on Linux keeps a writer out meanwhile).
//
// A VRM file is a binary glTF whose header the pack checks (little-endian):
//   offset  size  field
//   0       4     magic "glTF"
//   4       4     container version 2
//   8       4     total length, equal to the file's length
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "avatar_assets/avatar_catalog.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "platform/files/held_file.h"

namespace client::avatar {

inline constexpr std::string_view kAvatarPackFolder = "avatar-pack";
inline constexpr std::string_view kAvatarCatalogName = "avatar-catalog.json";

inline constexpr common::Code kAvatarInvalidRequest{"avatar_invalid_request"};
inline constexpr common::Code kAvatarAssetInvalid{"avatar_asset_invalid"};

// Where one pack operation looks: the pack folder and the catalog digest it must find there.
struct AvatarPackLocation {
  std::string pack_folder;
  std::string expected_catalog_sha256;
};

// The argument of avatar_read.
struct ReadRequest {
  std::string asset_id;
  std::uint32_t asset_revision = 0;
  std::string sha256;
};

// The argument of avatar_catalog: a record without fields.
struct CatalogRequest {};

// Exact keys, each once; as records of this subsystem, the array of values in field order is
// taken in place of the object.
common::Expected<ReadRequest, common::JsonError> read_read_request(const common::JsonValue& v);
common::Expected<CatalogRequest, common::JsonError> read_catalog_request(
    const common::JsonValue& v);

// The catalog digest this build laid out, 64 lower-case hexadecimal characters; empty in a build
// without the pack, which no catalog matches.
std::string_view built_in_avatar_catalog_sha256();

// The pack inside a resource directory, expected to hold the catalog with that digest.
AvatarPackLocation pack_location_in(std::string_view resource_dir,
                                    std::string_view expected_catalog_sha256);

// Opens `relative_path` under the pack folder as a verified file, every folder from "/" held.
// A file with a second hard link is accepted: its bytes are hashed before anything uses them.
common::Expected<platform::files::HeldFile, platform::files::OpenFailure> open_pack_file(
    std::string_view pack_folder, std::string_view relative_path);

// The whole file if it holds at most `cap` bytes; the file and then its folders are closed
// before this returns, whatever the outcome.
common::Expected<std::vector<std::uint8_t>, platform::files::HeldReadFailure> read_pack_file(
    platform::files::HeldFile file, std::uint64_t cap);

// The pack's catalog, read, checked against the expected digest and validated; every refusal is
// "avatar_catalog_invalid" and names its rule.
common::Expected<Catalog, CatalogRefusal> load_avatar_catalog(const AvatarPackLocation& location);

// The request checks that need no file: a non-zero revision, a valid id, a digest in the
// recorded form.
bool read_request_is_well_formed(const ReadRequest& request);

// The verified bytes of the entry that matches the request in id, revision and digest:
// "avatar_invalid_request", "avatar_catalog_invalid" or "avatar_asset_invalid" otherwise. The
// catalog is read again on every call.
common::Expected<std::vector<std::uint8_t>, common::Code> read_avatar_asset(
    const AvatarPackLocation& location, const ReadRequest& request);

}  // namespace client::avatar
