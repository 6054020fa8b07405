// Fuzz target for the avatar catalog reader. A catalog it accepts keeps every rule the page
// relies on, and the form the page receives reads back as the same catalog.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "avatar_assets/avatar_catalog.h"
#include "common/json_writer.h"
#include "common/text_units.h"
#include "fuzz_check.h"

namespace {

using client::avatar::Asset;
using client::avatar::Catalog;

// Compares field by field. Catalog has no equality here, so the round-trip check needs these
// helpers.
bool same_asset(const Asset& a, const Asset& b) {
  return a.asset_id == b.asset_id && a.asset_revision == b.asset_revision &&
         a.display_name == b.display_name && a.distribution == b.distribution &&
         a.vrm.relative_path == b.vrm.relative_path && a.vrm.byte_length == b.vrm.byte_length &&
         a.vrm.sha256 == b.vrm.sha256 && a.vrm.meta_version == b.vrm.meta_version &&
         a.motion.state == b.motion.state;
}

// Order matters: entries are compared index by index, so a reordered round trip fails.
bool same_catalog(const Catalog& a, const Catalog& b) {
  if (a.schema_version != b.schema_version || a.default_asset_id != b.default_asset_id ||
      a.avatars.size() != b.avatars.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.avatars.size(); ++i) {
    if (!same_asset(a.avatars[i], b.avatars[i])) {
      return false;
    }
  }
  return true;
}

// Restates the reader's rules independently, so any input the reader accepts while breaking one of
// them fails a check.
void check_rules(const Catalog& catalog) {
  check(catalog.schema_version == 1);
  check(catalog.avatars.size() <= client::avatar::kMaxAvatars);
  // The default may be absent only in a catalog with no entries.
  check(catalog.default_asset_id.has_value() || catalog.avatars.empty());
  std::set<std::string> ids;
  std::uint64_t total = 0;
  for (const Asset& asset : catalog.avatars) {
    check(client::avatar::is_valid_asset_id(asset.asset_id));
    // insert reports false for an id already seen, so a duplicate id fails here.
    check(ids.insert(asset.asset_id).second);
    check(asset.asset_revision >= 1);
    // The display name is measured in UTF-16 units, not bytes.
    const std::size_t units = common::utf16_len(asset.display_name);
    check(units >= 1 && units <= client::avatar::kMaxDisplayNameUnits);
    // The path is fully derived: id "basic" at revision 3 must be "avatars/basic/3.vrm".
    check(asset.vrm.relative_path == "avatars/" + asset.asset_id + "/" +
                                         std::to_string(asset.asset_revision) + ".vrm");
    check(asset.vrm.byte_length >= client::avatar::kMinAvatarBytes &&
          asset.vrm.byte_length <= client::avatar::kMaxAvatarBytes &&
          asset.vrm.byte_length % 4 == 0);
    check(asset.vrm.sha256.size() == 64);
    // Summed in 64 bits before being compared with the catalog limit.
    total += asset.vrm.byte_length;
  }
  check(total <= client::avatar::kMaxCatalogTotal);
  // A present default must name one of the entries.
  check(!catalog.default_asset_id || ids.contains(*catalog.default_asset_id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto catalog = client::avatar::parse_avatar_catalog(std::span(data, size));
  if (!catalog) {
    // A refused input must carry the catalog-invalid code and a non-empty reason.
    check(catalog.error().code() == client::avatar::kAvatarCatalogInvalid);
    check(!catalog.error().reason().empty());
    return 0;
  }
  check_rules(*catalog);
  // Round trip: the serialized form is written to text, parsed again, and must match the first
  // catalog entry for entry.
  auto written = common::write_json(client::avatar::serialize_avatar_catalog(*catalog));
  check(written.has_value());
  // Views the written text as bytes for the span the parser takes.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(written->data());
  auto reread = client::avatar::parse_avatar_catalog(std::span(bytes, written->size()));
  check(reread.has_value() && same_catalog(*catalog, *reread));
  return 0;
}
