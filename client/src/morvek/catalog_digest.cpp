// The catalog digest compiled in from the pack this build laid out; only this file sees the
// generated header, so a new pack rebuilds nothing else.
#include "generated/animation_pack_digest.h"
#include "morvek/animation_pack.h"

namespace client::animation {

std::string_view built_in_catalog_sha256() {
  return generated::kCatalogSha256;
}

}  // namespace client::animation
