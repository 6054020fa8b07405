// Helpers of the avatar pack's tests and benchmark: a pack in a scratch folder, catalog entries
// and header-valid binary glTF files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "animation_test_support.h"
#include "avatar_assets/avatar_pack.h"
#include "common/little_endian.h"
#include "common/sha256.h"

namespace avatar_test {

using animation_test::Bytes;
using Json = nlohmann::ordered_json;

// A binary glTF of exactly `size` bytes (a multiple of 4, at least 48): a small JSON chunk, then
// a zero-filled BIN chunk taking the rest (none when nothing is left).
inline Bytes make_glb(std::uint32_t size) {
  std::string json = R"({"asset":{"version":"2.0"}})";
  json.append((4 - json.size() % 4) % 4, ' ');
  Bytes bytes;
  bytes.reserve(size);
  common::append_le<std::uint32_t>(bytes, 0x46546c67);  // "glTF"
  common::append_le<std::uint32_t>(bytes, 2);
  common::append_le<std::uint32_t>(bytes, size);
  common::append_le<std::uint32_t>(bytes, static_cast<std::uint32_t>(json.size()));
  common::append_le<std::uint32_t>(bytes, 0x4e4f534a);  // "JSON"
  bytes.insert(bytes.end(), json.begin(), json.end());
  if (bytes.size() + 8 <= size) {
    common::append_le<std::uint32_t>(bytes, static_cast<std::uint32_t>(size - bytes.size() - 8));
    common::append_le<std::uint32_t>(bytes, 0x004e4942);  // "BIN\0"
  }
  bytes.resize(size, 0);
  return bytes;
}

// One catalog entry as the file writes it.
inline Json catalog_entry(std::string_view id, std::uint32_t revision, std::uint64_t byte_length,
                          std::string sha256, std::string_view meta_version = "1") {
  Json vrm;
  vrm["relativePath"] = "avatars/" + std::string(id) + "/" + std::to_string(revision) + ".vrm";
  vrm["byteLength"] = byte_length;
  vrm["sha256"] = std::move(sha256);
  vrm["metaVersion"] = meta_version;
  Json entry;
  entry["assetId"] = id;
  entry["assetRevision"] = revision;
  entry["displayName"] = "Character " + std::string(id);
  entry["distribution"] = "redistributable";
  entry["vrm"] = std::move(vrm);
  entry["motion"] = Json{{"state", "unconfigured"}};
  return entry;
}

inline Json catalog_of(Json avatars, Json default_asset_id) {
  Json catalog;
  catalog["schemaVersion"] = 1;
  catalog["defaultAssetId"] = std::move(default_asset_id);
  catalog["avatars"] = std::move(avatars);
  return catalog;
}

// A resource directory of its own holding "avatar-pack"; the location expects whatever catalog
// text was written last.
class TempPack {
 public:
  TempPack() { std::filesystem::create_directories(pack_folder()); }

  const std::string& resource_dir() const { return dir_.path(); }
  std::string pack_folder() const { return dir_ / "avatar-pack"; }
  std::string path(std::string_view relative) const {
    return pack_folder() + "/" + std::string(relative);
  }

  void write_catalog_text(std::string_view text) {
    animation_test::write_file(path("avatar-catalog.json"), text);
    catalog_sha256_ = common::sha256_hex(text);
  }
  void write_catalog(const Json& catalog) { write_catalog_text(catalog.dump()); }

  // Writes the bytes at the entry's path and answers the entry that lists them.
  Json add_asset(std::string_view id, std::uint32_t revision, const Bytes& bytes) {
    Json entry = catalog_entry(id, revision, bytes.size(), common::sha256_hex(bytes));
    animation_test::write_file(path(entry["vrm"]["relativePath"].get<std::string>()), bytes);
    return entry;
  }

  const std::string& catalog_sha256() const { return catalog_sha256_; }
  client::avatar::AvatarPackLocation location() const {
    return client::avatar::pack_location_in(resource_dir(), catalog_sha256_);
  }

 private:
  animation_test::ScratchDir dir_;
  std::string catalog_sha256_;
};

}  // namespace avatar_test
