// The avatar catalog digest compiled in from the pack this build laid out; only this file sees
// the generated header, so a new pack rebuilds nothing else.
#include "avatar_assets/avatar_pack.h"
#include "generated/avatar_pack_digest.h"

namespace client::avatar {

std::string_view built_in_avatar_catalog_sha256() {
  return generated::kCatalogSha256;
}

}  // namespace client::avatar
