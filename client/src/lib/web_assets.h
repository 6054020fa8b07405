// The embedded web interface: the table the build packs from web/ (tools/web_assets).
#pragma once

#include "platform/shell/asset_table.h"

namespace client {

// Defined by the generated source of the build's web folder.
const platform::shell::AssetTable& embedded_web_assets();

}  // namespace client
